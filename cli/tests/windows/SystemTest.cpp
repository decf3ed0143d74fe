/*
 * Exercises the Windows text and path conversions: strict UTF-8 to UTF-16, opening files by
 * Unicode name, arguments taken from the wide command line, and the narrower set of paths the hub
 * library accepts. The sys:: conversions answer with an empty optional, while the unqualified
 * widePath throws Failure.
 */
#include "cli/System.h"

#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/Options.h"
#include "cli/Failure.h"

namespace Tolvar::cli {

TEST(System, utf8_paths_become_utf16_and_broken_ones_are_refused) {
    EXPECT_EQ(widePath("fw\\pd.bin"), L"fw\\pd.bin");
    EXPECT_EQ(widePath("pd-\xC3\xA9.bin"), L"pd-\u00E9.bin");
    EXPECT_EQ(sys::widePath("\xE5\x9B\xBA\xE4\xBB\xB6"), std::wstring(L"\u56FA\u4EF6"));
    // U+1F527 less 0x10000 is 0xF527: its upper bits 0x3D give D83D, its low ten bits 0x127 give
    // DD27.
    EXPECT_EQ(sys::widePath("\xF0\x9F\x94\xA7"), std::wstring(L"\xD83D\xDD27"));  // a surrogate pair
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\x80", "\xE2\x82"}) {
        EXPECT_FALSE(sys::widePath(bad).has_value()) << bad;
        EXPECT_FALSE(sys::filePath(bad).has_value()) << bad;
    }
}

TEST(System, a_file_is_opened_by_its_utf8_name_whatever_the_ansi_code_page) {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    const std::wstring wide = std::wstring(folder) + L"tolvar-\u56FA\u4EF6-\u00E9.bin";
    // With a length of -1 the terminating null is converted and counted too, hence the pop_back
    // below.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), n, nullptr, nullptr);
    utf8.pop_back();
    const auto path = sys::filePath(utf8);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->wstring(), wide);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // it is read back.
    std::ofstream(*path, std::ios::binary) << "fw";
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    std::ifstream in(*path, std::ios::binary);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "fw");
    in.close();
    DeleteFileW(wide.c_str());
}

TEST(System, the_command_line_is_read_as_utf8_from_its_wide_text) {
    char program[] = "ignored";
    char* argv[] = {program, nullptr};
    // The argv passed in is a decoy: the result must come from the process's own command line,
    // whose first argument names the test program.
    const std::optional<std::vector<std::string>> args = sys::utf8Arguments(1, argv);
    ASSERT_TRUE(args && !args->empty());
    EXPECT_NE(args->front().find("tolvar_cli_unit_tests"), std::string::npos) << args->front();
}

TEST(System, the_hub_library_is_handed_only_paths_its_code_page_can_spell) {
    EXPECT_TRUE(sys::hubLibraryTakes(L"C:\\fw\\pd.bin"));
    CPINFO info{};
    // A code page of one byte a character cannot spell these; a wider one may.
    if (GetCPInfo(CP_THREAD_ACP, &info) && info.MaxCharSize == 1) {
        EXPECT_FALSE(sys::hubLibraryTakes(L"C:\\fw\\\u56FA\u4EF6.bin"));
        // These bytes are valid UTF-8, so the Failure comes from the code page limit and not from
        // decoding.
        EXPECT_THROW(widePath("C:\\fw\\\xE5\x9B\xBA\xE4\xBB\xB6.bin"), Failure);
    }
}

}  // namespace Tolvar::cli
