// Jobs on a link that loses accesses: each ends right, with the whole part holding what it
// must, or fails with a message; a failed job never damages a bank it did not mean to change.

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

constexpr uint64_t kPart = 1 << 20;

class CheckedAccess : public E2e {
protected:
    /// Runs `args` on a part that first holds `before`, with accesses failing at `rate`, for
    /// each seed; returns how many jobs ended done. Every job that ended done left `after` on
    /// the whole part; every one that did not left the banks outside `changed` as they were.
    int sweep(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
              const std::vector<std::string>& args, std::pair<uint32_t, uint32_t> changed, int seeds,
              double rate = 0.01) {
        int done = 0;
        // The part as it was before, once; each seed starts from a copy of it.
        const std::filesystem::path base = dir_ / "state-before";
        configure({{"state_dir", base.string()}});
        EXPECT_EQ(tolvar({"flash", file("old.bin", before), "--variant", "1", "--flash-size", "1M", "-q"}).code, 0);
        for (int seed = 1; seed <= seeds; ++seed) {
            const std::filesystem::path state = dir_ / ("state-" + std::to_string(seed));
            std::filesystem::copy(base, state, std::filesystem::copy_options::recursive);
            configure({{"state_dir", state.string()}, {"faults", {{"access_failure_rate", rate}, {"seed", seed}}}});
            const Outcome run = tolvar(args);
            const std::vector<uint8_t> part = flash(0, kPart);
            if (run.code == 0) {
                ++done;
                EXPECT_EQ(part, after) << "seed " << seed << ": done, but the part does not hold what it must";
                continue;
            }
            EXPECT_EQ(run.code, 1) << "seed " << seed << ": " << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            for (uint32_t bank = 0; bank < kPart / 0x10000; ++bank) {
                if (bank >= changed.first && bank <= changed.second) continue;
                EXPECT_TRUE(std::equal(part.begin() + bank * 0x10000, part.begin() + (bank + 1) * 0x10000,
                                       before.begin() + bank * 0x10000))
                    << "seed " << seed << ": bank " << bank << " damaged by a job that failed: " << run.err;
            }
        }
        return done;
    }
};

}  // namespace

TEST_F(CheckedAccess, a_one_page_patch_never_erases_another_bank) {
    const std::vector<uint8_t> before = codeLike(kPart, 31);
    const std::vector<uint8_t> patch = codeLike(0x100, 32);
    std::vector<uint8_t> after = before;
    std::fill(after.begin() + 0x50000, after.begin() + 0x60000, 0xFF);
    std::copy(patch.begin(), patch.end(), after.begin() + 0x50000);
    const std::vector<std::string> args = {"flash", file("patch.bin", patch), "--variant", "1", "--flash-size", "1M",
                                           "--offset", "0x50000"};
    EXPECT_GE(sweep(before, after, args, {5, 5}, 30), 29);
}

TEST_F(CheckedAccess, an_image_that_starts_with_zero_pages_is_proven_from_its_first_byte) {
    const std::vector<uint8_t> before = codeLike(kPart, 33);
    std::vector<uint8_t> image(0x8000, 0x00);
    const std::vector<uint8_t> code = codeLike(0x8000, 34);
    image.insert(image.end(), code.begin(), code.end());
    std::vector<uint8_t> after = before;
    std::copy(image.begin(), image.end(), after.begin());
    const std::vector<std::string> args = {"flash", file("zeros.bin", image), "--variant", "1", "--flash-size", "1M"};
    EXPECT_GE(sweep(before, after, args, {0, 0}, 30), 29);
}

TEST_F(CheckedAccess, the_mode_mark_lands_alone_and_its_bank_is_proven_whole) {
    std::vector<uint8_t> before = codeLike(kPart, 35);
    std::fill(before.begin() + 0xF0000, before.end(), 0xFF);  // the mark's bank is blank
    const std::vector<uint8_t> image = codeLike(0x4000, 36);
    std::vector<uint8_t> after = before;
    std::fill(after.begin(), after.begin() + 0x10000, 0xFF);
    std::copy(image.begin(), image.end(), after.begin());
    after[0xF0000] = 0xAA;
    after[0xF0001] = 0x55;
    const std::vector<std::string> args = {"flash", file("img.bin", image), "--variant", "1", "--flash-size", "1M",
                                           "--mode-mark", "0xF0000"};
    EXPECT_GE(sweep(before, after, args, {0, 0}, 30), 29);
}

TEST_F(CheckedAccess, protection_is_reported_as_requested_and_the_reset_as_read_back) {
    const nlohmann::json doc =
        tolvar({"flash", file("img.bin", codeLike(0x1000, 37)), "--variant", "1", "--protect", "--json"}).json();
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["protection_requested"], true);
    EXPECT_EQ(doc["protection_confirmed"], false);  // the chip cannot show it
    EXPECT_EQ(doc["reset_requested"], true);
    EXPECT_EQ(doc["reset_confirmed"], true);  // it left ISP mode
    const Outcome text = tolvar({"flash", file("img.bin", codeLike(0x1000, 37)), "--variant", "1", "--protect"});
    EXPECT_NE(text.out.find("write protection requested (the chip cannot show that it took it)\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("; chip reset.\n"), std::string::npos);
}

TEST_F(CheckedAccess, a_bank_beyond_the_first_mebibyte_needs_the_part_size_to_be_erased) {
    const Outcome run = tolvar({"erase", "17", "--variant", "1"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "tolvar: erasing bank 17 reaches 0x11FFFF, beyond the first 1 MiB, and the size of the part was "
                       "not given: past the end of a smaller part the addresses wrap around onto its start; give the "
                       "part's size with --flash-size\n");
    EXPECT_EQ(tolvar({"erase", "17", "--variant", "1", "--flash-size", "1M"}).code, 2);  // no bank 17 on 1 MiB
}

}  // namespace Tolvar::cli::e2e
