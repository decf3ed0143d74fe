/*
 * Checks that widePath turns UTF-8 into wide text and throws Failure on malformed bytes.
 */
#include "cli/System.h"

#include <gtest/gtest.h>

#include "cli/Options.h"
#include "cli/Failure.h"

namespace Tolvar::cli {

TEST(System, utf8_paths_become_wide_text_and_broken_ones_are_refused) {
    EXPECT_EQ(widePath("fw/pd.bin"), L"fw/pd.bin");
    EXPECT_EQ(widePath("caf\xC3\xA9"), L"caf\u00E9");
    EXPECT_EQ(widePath("\xF0\x9F\x94\xA7"), std::wstring(L"\U0001F527"));
    // Truncated sequences, an overlong slash, an encoded surrogate, an impossible byte and a stray
    // continuation byte.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\x80", "\xE2\x82"}) {
        EXPECT_THROW(widePath(bad), Failure) << bad;
    }
}

}  // namespace Tolvar::cli
