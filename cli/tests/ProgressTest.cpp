/*
 * Checks the progress display at two levels. The first tests render fixed snapshots, so that bar,
 * rate and time left can be compared as exact text without a clock. The last two drive a Progress
 * object into a temporary file and read back what a log receives, or that nothing was written.
 */
#include "cli/Progress.h"

#include <gtest/gtest.h>

namespace Tolvar::cli {

namespace {

ProgressSnapshot writing(uint64_t done, double elapsed) {
    ProgressSnapshot s;
    s.phase = "Writing bank 3";
    s.done = done;
    s.total = 320 * 1024;
    s.elapsed = elapsed;
    return s;
}

}  // namespace

TEST(Progress, a_bar_shows_phase_amounts_rate_and_time_left_within_the_width) {
    const std::string bar = renderBar(writing(160 * 1024, 4), 100);
    // Half of 320 KiB in 4 seconds is 40 KiB/s, so the other 160 KiB need 4 seconds more; 18 of
    // the 36 cells are filled.
    EXPECT_EQ(bar, "Writing bank 3       [##################..................]  160.0/320.0 KiB  40 KiB/s  0:04 left");
    // The bar keeps its length whatever the numbers beside it.
    EXPECT_EQ(renderBar(writing(0, 0), 100).find(']'), bar.find(']'));
    EXPECT_LE(bar.size(), 99u);
    // An 80-column terminal still gets a bar.
    EXPECT_NE(renderBar(writing(160 * 1024, 4), 80).find(" [########........]"), std::string::npos);
    for (int width : {20, 40, 60, 80, 200}) {
        // The last column stays free, so a width of 20 allows 19 characters.
        EXPECT_LE(renderBar(writing(1000, 2), width).size(), static_cast<size_t>(width - 1)) << width;
    }
}

TEST(Progress, no_rate_or_time_left_before_the_count_settles) {
    EXPECT_EQ(renderLine(writing(0, 0.1)), "Writing bank 3: 0 bytes of 320 KiB (0%)");
    // After 0.2 seconds the rate is still withheld although 64 KiB are done; at 2 seconds it is 32
    // KiB/s, and the remaining 256 KiB take 8 seconds.
    EXPECT_EQ(renderLine(writing(64 * 1024, 0.2)), "Writing bank 3: 64 KiB of 320 KiB (20%)");
    EXPECT_EQ(renderLine(writing(64 * 1024, 2)), "Writing bank 3: 64 KiB of 320 KiB (20%), 32 KiB/s, 0:08 left");
    EXPECT_EQ(renderLine(writing(320 * 1024, 10)), "Writing bank 3: 320 KiB of 320 KiB (100%), 32 KiB/s");
}

TEST(Progress, a_step_with_nothing_to_count_shows_its_name) {
    ProgressSnapshot s;
    s.phase = "Preparing";
    EXPECT_EQ(renderBar(s, 80), "Preparing...");
    EXPECT_EQ(renderLine(s), "Preparing...");
}

TEST(Progress, a_percentage_from_the_hub_library_shows_as_such) {
    ProgressSnapshot s;
    s.phase = "Updating PD firmware";
    s.done = 42;
    s.total = 100;
    s.percent = true;
    s.elapsed = 3;
    // 42 percent in 3 seconds is 14 a second, so the remaining 58 take a little over 4 seconds.
    EXPECT_EQ(renderLine(s), "Updating PD firmware: 42%, 0:04 left");
    EXPECT_EQ(renderBar(s, 100), "Updating PD firmware [###############.....................]  42%  0:04 left");
}

TEST(Progress, a_log_gets_percentages_every_tenth_and_notes_in_between) {
    std::FILE* out = std::tmpfile();
    {
        // The inner scope destroys the Progress before the file is read back, so output from its
        // destructor would count too.
        Progress progress(ProgressStyle::Lines, out);
        progress.start(100, true);
        progress.phase("Updating PD firmware");
        // Of these 21 values only 10, 20 and so on up to 100 print a line; 0 and the odd multiples
        // of 5 stay silent.
        for (uint64_t p = 0; p <= 100; p += 5) progress.set(p);
        progress.note("done", out);
    }
    std::rewind(out);
    char text[2048] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    std::string expected;
    for (int p = 10; p <= 100; p += 10) expected += "Updating PD firmware: " + std::to_string(p) + "%\n";
    EXPECT_EQ(std::string(text, n), expected + "done\n");
}

TEST(Progress, nothing_at_all_in_json_or_quiet_mode) {
    std::FILE* out = std::tmpfile();
    {
        Progress progress(ProgressStyle::None, out);
        progress.start(10);
        progress.phase("Erasing bank 0");
        progress.advance(10);
    }
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
}

}  // namespace Tolvar::cli
