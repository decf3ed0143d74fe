/*
 * Checks the hexadecimal formatter and the two line sinks, which get each message whole, in UTF-8
 * and with its own line feed kept.
 */
#include "diag/Diagnostics.h"
#include "diag/Trace.h"

#include <gtest/gtest.h>

namespace Tolvar {

TEST(Diagnostics, hexadecimal_is_upper_case_without_leading_zeros) {
    EXPECT_EQ(diag::hexUpper(0x05), "5");
    EXPECT_EQ(diag::hexUpper(0xA7), "A7");
    EXPECT_EQ(diag::hexUpper(0), "0");
    EXPECT_EQ(diag::hexUpper(0x00FF00), "FF00");
    EXPECT_EQ(diag::hexUpper(0xFFFFFFFF), "FFFFFFFF");
}

TEST(Diagnostics, sinks_receive_whole_lines_and_reset_to_default) {
    std::vector<std::string> trace, console;
    SetDebugTraceSink([&](std::string_view line) { trace.emplace_back(line); });
    SetConsoleSink([&](std::string_view line) { console.emplace_back(line); });
    diag::trace("Failed to restore gpio\n");
    diag::consoleWide(L"hwID:\u00e9\u4e2d");
    diag::console("Free Device Memory");
    // The sinks hold references to the local vectors, so they are reset before the vectors go out
    // of scope; a later line would otherwise write to dead objects.
    SetDebugTraceSink({});
    SetConsoleSink({});
    EXPECT_EQ(trace, std::vector<std::string>{"Failed to restore gpio\n"});
    EXPECT_EQ(console, (std::vector<std::string>{"hwID:\xc3\xa9\xe4\xb8\xad", "Free Device Memory"}));
}

}  // namespace Tolvar
