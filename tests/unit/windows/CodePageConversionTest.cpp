// The narrow conversion on Windows: the code page of the calling thread's locale, without
// best-fit characters, through the real WideCharToMultiByte.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "conductor/ConductorState.h"
#include "pd/NarrowString.h"
#include "platform/NarrowText.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using pd::ToNarrowString;

constexpr LCID kFrench = MAKELCID(0x040C, SORT_DEFAULT);    // code page 1252
constexpr LCID kRussian = MAKELCID(0x0419, SORT_DEFAULT);   // code page 1251
constexpr LCID kPolish = MAKELCID(0x0415, SORT_DEFAULT);    // code page 1250
constexpr LCID kJapanese = MAKELCID(0x0411, SORT_DEFAULT);  // code page 932

// Each test runs with a thread locale of its choosing and gives the original one back.
class CodePageTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        original_ = GetThreadLocale();
    }
    void TearDown() override {
        SetThreadLocale(original_);
        ConductorTest::TearDown();
    }

    static void useLocale(LCID locale) { ASSERT_TRUE(SetThreadLocale(locale)); }

    // What WideCharToMultiByte would make of `text` on the thread's code page with `flags`.
    static std::string plainConversion(const std::wstring& text, DWORD flags) {
        char out[64] = {};
        const int n = WideCharToMultiByte(CP_THREAD_ACP, flags, text.data(),
                                          static_cast<int>(text.size()), out, sizeof out,
                                          nullptr, nullptr);
        return std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    LCID original_ = 0;
};

struct CodePageCase {
    const char* name;
    LCID locale;
    std::wstring wide;
    std::string narrow;
};

const CodePageCase kCases[] = {
    {"plain_ascii", kFrench, L"C:\\fw\\pd_v1.2.bin", "C:\\fw\\pd_v1.2.bin"},
    {"western_e_acute", kFrench, L"caf\u00e9.bin", "caf\xE9.bin"},
    {"western_lacks_a_macron", kFrench, L"C:\\fw\\\u0100.bin", "C:\\fw\\?.bin"},
    {"western_lacks_cjk", kFrench, L"\u4e2d", "?"},
    {"cyrillic_zhe", kRussian, L"\u0416", "\xC6"},
    {"cyrillic_lacks_a_macron", kRussian, L"\u0416\u0100", "\xC6?"},
    {"central_european_lodz", kPolish, L"\u0142\u00f3d\u017a", "\xB3\xF3" "d\x9F"},
    {"japanese_double_byte", kJapanese, L"\u65e5.bin", "\x93\xFA.bin"},
    {"japanese_lacks_e_acute", kJapanese, L"\u00e9", "?"},
};

void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.name; }

class CodePageCaseTest : public CodePageTest,
                         public ::testing::WithParamInterface<CodePageCase> {};

TEST_P(CodePageCaseTest, converts_on_the_code_page_of_the_thread_locale) {
    const CodePageCase& c = GetParam();
    useLocale(c.locale);
    const char* narrow = ToNarrowString(c.wide.c_str());
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow), c.narrow);
}

INSTANTIATE_TEST_SUITE_P(Texts, CodePageCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodePageTest, a_missing_character_becomes_the_default_character_not_a_look_alike) {
    useLocale(kFrench);
    // The premise: with best fit allowed, code page 1252 has a look-alike for each of these.
    EXPECT_EQ(plainConversion(L"\u0100\u0107\u2212", 0), "Ac-");
    EXPECT_STREQ(ToNarrowString(L"\u0100\u0107\u2212"), "???");
}

TEST_F(CodePageTest, the_empty_text_converts_to_an_empty_text) {
    useLocale(kFrench);
    // WideCharToMultiByte refuses a length of 0; the empty text must not be taken for a failure.
    EXPECT_EQ(platform::systemNarrowText().size(L"", 0), 0);
    const char* narrow = ToNarrowString(L"");
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "");
}

TEST_F(CodePageTest, the_size_query_asks_for_the_bytes_of_a_double_byte_code_page) {
    useLocale(kJapanese);
    EXPECT_EQ(platform::systemNarrowText().size(L"\u65e5\u672c", 2), 4);
    EXPECT_EQ(platform::systemNarrowText().size(L"\u65e5\u672c", 1), 2);
}

TEST_F(CodePageTest, paths_reach_the_hub_library_on_the_thread_code_page) {
    useLocale(kFrench);
    bindAndOpen();
    EXPECT_EQ(conductor.UpdatePD(L"C:\\fw\\caf\u00e9\u4e2d\u0100.bin", 0), 0);
    uint16_t version = 0;
    EXPECT_TRUE(conductor.GetPDVersion(true, L"C:\\fw\\\u00e9\u0100.bin", version));
    EXPECT_THAT(hub().paths, ElementsAre("C:\\fw\\caf\xE9??.bin", "C:\\fw\\\xE9?.bin"));
}

// --- A size query that fails ---------------------------------------------------------------------
//
// Windows refuses the flag 0x400 with ERROR_INVALID_FLAGS when the thread's code page is UTF-8
// (a host whose manifest makes UTF-8 its active code page, or the system-wide UTF-8 setting):
// then every non-empty text fails its size query. Wine accepts the flag there, so the failing
// query is played by a primitive that answers as Windows does, in front of the real conversion.

int refusedSize(const wchar_t*, int) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
}

int realConvert(const wchar_t* text, int length, char* out, int capacity) {
    return platform::systemNarrowText().convert(text, length, out, capacity);
}

constexpr platform::NarrowTextPrimitives kRefusingSize{refusedSize, realConvert};

class RefusedSizeTest : public CodePageTest {
protected:
    void SetUp() override {
        CodePageTest::SetUp();
        platform::setNarrowText(&kRefusingSize);
    }
    void TearDown() override {
        platform::setNarrowText(nullptr);
        CodePageTest::TearDown();
    }
};

TEST_F(RefusedSizeTest, a_text_that_cannot_be_sized_raises_invalid_argument) {
    try {
        ToNarrowString(L"C:\\fw\\pd.bin");
        FAIL() << "nothing raised";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Conversion from WideChar to MultiByte failed.  Please check the content of "
                     "the string and/or locale settings.");
    }
    EXPECT_TRUE(detail::state().context->texts.empty());
}

TEST_F(RefusedSizeTest, the_empty_text_still_converts) {
    EXPECT_STREQ(ToNarrowString(L""), "");
}

}  // namespace

}  // namespace Tolvar::testing
