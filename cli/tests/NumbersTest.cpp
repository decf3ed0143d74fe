/*
 * Pins down how the tool reads numbers and options and how it words sizes, times and refusals.
 * Number parsing and formatting are checked on their own, then the option functions, which must
 * throw a Failure that names the option and the value given. The last test follows a request
 * through planFlash into a Failure and compares the engine's wording with the tool's. The messages
 * are compared in full, so any change of wording has to be made here too.
 */
#include "cli/Numbers.h"

#include <gtest/gtest.h>

#include "cli/Options.h"
#include "cli/Failure.h"
#include "job/Engine.h"

namespace Tolvar::cli {

TEST(Numbers, decimal_hex_and_binary_multiples) {
    EXPECT_EQ(parseNumber("0"), 0u);
    EXPECT_EQ(parseNumber("65536"), 65536u);
    EXPECT_EQ(parseNumber("0x10000"), 0x10000u);
    EXPECT_EQ(parseNumber("0XfF"), 0xFFu);
    // The suffixes count in powers of 1024: 64K is 64 * 1024 = 65536. 4G is 2^32, which is why its
    // expected value is shifted as a 64-bit number.
    EXPECT_EQ(parseNumber("64K"), 65536u);
    EXPECT_EQ(parseNumber("1M"), 1u << 20);
    EXPECT_EQ(parseNumber("4G"), 4ull << 30);
    EXPECT_EQ(parseNumber("18446744073709551615"), UINT64_MAX);
}

TEST(Numbers, anything_else_is_refused) {
    // A leading zero as in 010 is refused rather than read as octal or decimal, and a suffix goes
    // with decimal digits only, so 0x10K fails. The last three overflow: 18446744073709551616 and
    // 0x10000000000000000 are 2^64, and 17179869184G is 2^34 * 2^30, again 2^64, so the
    // multiplication by the suffix has to be checked as well as the digits.
    for (const char* text : {"", "x", "0x", "-1", "+1", " 1", "1 ", "010", "1.5", "0x1G0", "0x10K", "0xFG", "12abc",
                             "K", "18446744073709551616", "0x10000000000000000", "17179869184G"}) {
        EXPECT_FALSE(parseNumber(text)) << text;
    }
}

TEST(Numbers, formatting) {
    EXPECT_EQ(hex(0x3A, 2), "0x3A");
    EXPECT_EQ(hex(5, 2), "0x05");
    // Addresses have at least six digits and grow to eight once they pass 0xFFFFFF, which three
    // bytes can no longer hold.
    EXPECT_EQ(address(0x30000), "0x030000");
    EXPECT_EQ(address(0x1000000), "0x01000000");
    EXPECT_EQ(byteSize(512), "512 bytes");
    EXPECT_EQ(byteSize(320 * 1024), "320 KiB");
    // 1536 KiB is one and a half times 1024 KiB, so the larger unit gets a decimal.
    EXPECT_EQ(byteSize(1536 * 1024), "1.5 MiB");
    EXPECT_EQ(clock(3.4), "0:03");
    // 3725 seconds are 3600 + 2 * 60 + 5; the hour appears only when there is one, as the 0:03
    // above shows.
    EXPECT_EQ(clock(3725), "1:02:05");
}

TEST(Options, bad_values_name_the_option) {
    // Runs a call that must throw and returns the text of its Failure. A call that does not throw
    // yields "no failure", so it shows up as a mismatch of messages instead of passing unseen.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), ExitCode::BadInput);
            return std::string(failure.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message([] { variantOption("5", "flash"); }),
              "--variant 5 is not a chip variant; use 1, 2, 3 or 4");
    EXPECT_EQ(message([] { variantOption("", "flash"); }),
              "flash needs --variant 1, 2, 3 or 4: the chip variant of the board");
    EXPECT_EQ(message([] { numberOption("--offset", "12q", UINT64_MAX); }),
              "--offset '12q' is not a number; write it in decimal or as 0x hex (such as 65536 or 0x10000, or 64K)");
    // The limit is the caller's: 255 is the largest value accepted here, and 256 is the first one
    // refused.
    EXPECT_EQ(message([] { numberOption("--speed", "256", 255); }),
              "--speed 256 is too large; the most it takes is 0xFF");
    ChipOptions chip;
    bool given = false;
    chip.flashSize = "32M";
    EXPECT_EQ(message([&] { geometryOption(chip, given); }),
              "--flash-size 32M is larger than the 16 MiB that 3-byte addresses reach; add --4byte");
    // 100K is 102400 bytes, one bank of 65536 and 36864 bytes more, so it cannot be divided into
    // whole banks.
    chip.flashSize = "100K";
    EXPECT_EQ(message([&] { geometryOption(chip, given); }),
              "--flash-size 100K is not a whole number of 64 KiB banks; give the size of the flash part, such as 1M or 0x100000");
    chip.fourByte = true;
    chip.flashSize = "";
    // Four address bytes reach 2^32 bytes, so that is the size worked with; the flag checked next
    // stays false, as no size was stated.
    EXPECT_EQ(geometryOption(chip, given).flashSize, 1ull << 32);
    EXPECT_FALSE(given);
}

}  // namespace Tolvar::cli

namespace Tolvar::cli {

// The engine words a refused request plainly, for every caller; the tool puts its options in
// place of the settings the message names, and with Words::Plain (a package gave the settings)
// leaves it as the engine has it.
TEST(OptionWords, the_engines_refusals_name_the_tools_options_and_plainly_none) {
    // Each case spoils one setting of a request that the loop below fills in, and gives the
    // refusal twice: as the engine words it and with the tool's option names put in.
    struct Case {
        const char* name;
        void (*set)(job::FlashRequest&);
        const char* plain;
        const char* tool;
    } cases[] = {
        {"variant", [](job::FlashRequest& r) { r.variant = 7; }, "variant 7 is not a chip variant; use 1, 2, 3 or 4",
         "--variant 7 is not a chip variant; use 1, 2, 3 or 4"},
        {"attempts", [](job::FlashRequest& r) { r.attempts = 0; },
         "attempts 0 leaves no attempt at a bank; give 1 or more",
         "--retries 0 leaves no attempt at a bank; give 1 or more"},
        {"registers", [](job::FlashRequest& r) { r.variant = 2; },
         "variant 2 needs the pin-share and GPO value registers: the indirect register numbers of the board's "
         "pin-share and GPO value registers",
         "variant 2 needs --pin-share and --gpo-value: the indirect register numbers of the board's pin-share and "
         "GPO value registers"},
        {"offset", [](job::FlashRequest& r) { r.offset = 0x1200; },
         "the offset 0x1200 is not on a 64 KiB bank boundary; use a multiple of 0x10000, such as 0x0",
         "--offset 0x1200 is not on a 64 KiB bank boundary; use a multiple of 0x10000, such as 0x0"},
        {"size_given", [](job::FlashRequest& r) { r.offset = 0x100000; },
         "the offset 0x100000 lies beyond the 1 MiB flash; choose an offset inside the flash",
         "--offset 0x100000 lies beyond the 1 MiB flash (--flash-size); choose an offset inside the flash"},
        {"mode_mark", [](job::FlashRequest& r) { r.modeMark = 0x10; },
         "the image has data at 0x000010, where the mode mark 0x10 would go; choose an address the image leaves 0xFF",
         "the image has data at 0x000010, where --mode-mark 0x10 would go; choose an address the image leaves 0xFF"},
        {"part_size", [](job::FlashRequest& r) { r.flashSize.reset(), r.offset = 0x100000; },
         "image 'fw.bin' at 0x100000 reaches 0x10FFFF, beyond the first 1 MiB, and the size of the part was not "
         "given: past the end of a smaller part the addresses wrap around onto its start; give the part's size",
         "image 'fw.bin' at 0x100000 reaches 0x10FFFF, beyond the first 1 MiB, and the size of the part was not "
         "given: past the end of a smaller part the addresses wrap around onto its start; give the part's size "
         "with --flash-size"},
    };
    for (const Case& c : cases) {
        job::FlashRequest request;
        // A full bank of 0x5A leaves no blank byte for a mode mark at 0x10. Placed at 0x100000,
        // its last byte falls on 0x10FFFF, the address in the part_size message.
        request.image.assign(job::kBankSize, 0x5A);
        request.imageName = "fw.bin";
        request.variant = 1;
        request.flashSize = 1 << 20;
        // The setter runs after the defaults, so it can override any of them or, as part_size
        // does, take the flash size away again.
        c.set(request);
        const job::JobPlan plan = job::planFlash(request);
        ASSERT_EQ(plan.report.outcome, job::Outcome::BadInput) << c.name;
        EXPECT_EQ(plan.report.message, c.plain) << c.name;
        EXPECT_EQ(std::string(Failure(plan.report).what()), c.tool) << c.name;
        EXPECT_EQ(std::string(Failure(plan.report, Words::Plain).what()), c.plain) << c.name;
    }
}

}  // namespace Tolvar::cli
