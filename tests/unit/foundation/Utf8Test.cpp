// The platform's strict conversions between UTF-8 and wide text: every text handed on (a path,
// an argument, a name kept in a record) either converts exactly or is refused.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/Utf8.h"
#include "tests/support/CaseNames.h"

namespace Tolvar::testing {

namespace {

constexpr wchar_t unit(uint32_t value) { return static_cast<wchar_t>(value); }

struct TextCase {
    const char* name;
    std::string utf8;
    std::wstring wide;
};
TOLVAR_PRINTS_CASE_NAME(TextCase)

const TextCase kExact[] = {
    {"empty", "", L""},
    {"ascii", "C:\\fw\\pd_v1.2.bin", L"C:\\fw\\pd_v1.2.bin"},
    {"two_bytes", "caf\xC3\xA9", L"caf\u00E9"},
    {"three_bytes", "\xE4\xB8\xAD\xEF\xBF\xBD", L"\u4E2D\uFFFD"},
    // one code point where wchar_t has 32 bits, a surrogate pair where it has 16
    {"four_bytes", "x\xF0\x9F\x98\x80", L"x\U0001F600"},
    {"highest_scalar", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
    {"nul_inside", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

class ExactText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExactText, converts_both_ways_unchanged) {
    const TextCase& c = GetParam();
    EXPECT_EQ(platform::strictWide(c.utf8), c.wide);
    EXPECT_EQ(platform::strictUtf8(c.wide), c.utf8);
    EXPECT_EQ(platform::wideToUtf8(c.wide), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Texts, ExactText, ::testing::ValuesIn(kExact), CaseName{});

struct Malformed {
    const char* name;
    std::string utf8;
};
TOLVAR_PRINTS_CASE_NAME(Malformed)

const Malformed kMalformedUtf8[] = {
    {"stray_continuation", "a\x80z"},
    {"cut_at_the_end", "a\xC3"},
    {"cut_inside", "\xE2\x82z"},
    {"bad_continuation", "\xC3\x28"},
    {"overlong_nul", "\xC0\x80"},
    {"overlong_slash", "\xE0\x80\xAF"},
    {"overlong_four_bytes", "\xF0\x8F\xBF\xBF"},
    {"encoded_surrogate", "\xED\xA0\x80"},
    {"beyond_unicode", "\xF4\x90\x80\x80"},
    {"no_lead_byte", "\xF8\x88\x80\x80\x80"},
    {"latin1", "caf\xE9"},
};

class MalformedUtf8 : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedUtf8, is_refused) { EXPECT_EQ(platform::strictWide(GetParam().utf8), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Texts, MalformedUtf8, ::testing::ValuesIn(kMalformedUtf8), CaseName{});

TEST(StrictUtf8, refuses_what_has_no_utf8_form_where_the_replacing_form_shows_a_question_mark) {
    std::vector<std::wstring> texts{{L'a', unit(0xD800), L'z'}, {unit(0xDC00)}, {unit(0xDE00), unit(0xD83D)}};
    if constexpr (sizeof(wchar_t) == 4) texts.push_back({L'x', unit(0x110000)});
    for (const std::wstring& text : texts) {
        EXPECT_EQ(platform::strictUtf8(text), std::nullopt);
        EXPECT_NE(platform::wideToUtf8(text).find('?'), std::string::npos);
    }
}

#ifndef _WIN32
TEST(StrictUtf8, the_loader_refuses_a_file_name_without_an_exact_utf8_form) {
    // With '?' in the place of the lone surrogate, dlopen would look for another file.
    const std::wstring name{L'/', L't', L'm', L'p', L'/', unit(0xD800), L'.', L'd', L'l', L'l'};
    EXPECT_EQ(platform::systemLoader().open(name.c_str()), nullptr);
    EXPECT_NE(platform::lastOpenError().find("the file name is not valid Unicode text"), std::string::npos)
        << platform::lastOpenError();
}
#endif

}  // namespace

}  // namespace Tolvar::testing
