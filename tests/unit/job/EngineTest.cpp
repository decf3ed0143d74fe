#include <gtest/gtest.h>

#include "ScriptedPort.h"
#include "TestImages.h"
#include "job/Engine.h"

namespace Tolvar::job {

using test::noise;
using test::ScriptedPort;

namespace {

constexpr uint64_t kMiB = 1 << 20;

FlashRequest request(std::vector<uint8_t> image, uint64_t offset = 0) {
    FlashRequest r;
    r.image = std::move(image);
    r.imageName = "fw.bin";
    r.offset = offset;
    r.variant = 1;
    r.flashSize = kMiB;
    return r;
}

/// Runs a job and keeps its events as lines: "bank-proven 2", "note all 3 banks ...".
struct JobRun {
    JobReport report;
    std::vector<std::string> events;
    bool has(const std::string& line) const {
        return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(line) != std::string::npos; });
    }
};

JobRun flash(ScriptedPort& port, const FlashRequest& r, std::function<bool()> stop = {}) {
    JobRun run;
    JobControl control;
    control.listener = [&](const Event& e) {
        if (e.kind == EventKind::Progress || e.kind == EventKind::PhaseStarted) return;
        run.events.push_back(std::string(eventName(e.kind)) + (e.bank ? " " + std::to_string(*e.bank) : "") + " " + e.text);
        port.log.push_back("event " + std::string(eventName(e.kind)) + (e.bank ? " " + std::to_string(*e.bank) : ""));
    };
    control.stopRequested = std::move(stop);
    run.report = flashOn(port, r, control, {101, "hub", ""});
    return run;
}

bool holds(const ScriptedPort& port, const std::vector<uint8_t>& image, uint64_t at) {
    return std::equal(image.begin(), image.end(), port.flash.begin() + static_cast<ptrdiff_t>(at));
}

size_t indexOf(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

}  // namespace

TEST(Engine, a_job_proves_every_bank_then_the_others_unchanged_then_marks_and_resets) {
    ScriptedPort port(kMiB);
    const std::vector<uint8_t> other = noise(kBankSize, 9);
    port.place(other, 0x50000);
    port.flash[0xF0000] = port.flash[0xF0001] = kErased;  // the mode mark's place
    const std::vector<uint8_t> image = noise(2 * kBankSize + 0x300);
    FlashRequest r = request(image, 0x10000);
    r.modeMark = 0xF0000;
    const JobRun run = flash(port, r);
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(holds(port, image, 0x10000));
    EXPECT_TRUE(holds(port, other, 0x50000));
    EXPECT_EQ(port.flash[0xF0000], 0xAA);
    EXPECT_EQ(port.changes(),
              (std::vector<std::string>{"prepare", "event note", "event note", "erase 1", "program 0x010000 x256",
                                        "event bank-proven 1",
                                        "erase 2", "program 0x020000 x256", "event bank-proven 2", "erase 3",
                                        "program 0x030000 x3", "event bank-proven 3", "event note", "mark 0x0F0000",
                                        "event note", "event note", "reset", "event note"}));
    // The final pass reads all three banks in one run, the last one too; the survey reads the
    // banks outside the image before the first erase and again after the mark.
    const std::vector<std::string>& log = port.log;
    EXPECT_LT(indexOf(log, "crc 0x010000-0x03FFFF"), indexOf(log, "mark 0x0F0000"));
    EXPECT_LT(indexOf(log, "crc 0x040000-0x0FFFFF"), indexOf(log, "erase 1"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "crc 0x040000-0x0FFFFF"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "crc 0x0F0000-0x0FFFFF"), 2);
    ASSERT_TRUE(run.report.modeMark);
    EXPECT_TRUE(run.report.modeMark->proven && run.report.modeMark->bankProven);
    EXPECT_EQ(run.report.survey->banks, 13u);
    EXPECT_TRUE(run.report.survey->changed.empty());
    EXPECT_TRUE(run.report.resetConfirmed);
    for (const BankReport& bank : run.report.banks) EXPECT_EQ(bank.provenAtEnd, true) << bank.bank;
    EXPECT_TRUE(run.has("Done: 3 bank(s) written and proven by CRC, mode mark proven; chip reset."));
    // Before anything is erased, what the last bank loses beyond the image.
    EXPECT_EQ(run.events[1], "note bank 3: 0x030300-0x03FFFF erased, not in the image");
    EXPECT_EQ(run.report.banks[2].erasedOutside, (std::vector<AddressRange>{{0x30300, 0x3FFFF}}));
}

TEST(Engine, an_image_of_segments_leaves_the_banks_between_them_alone) {
    ScriptedPort port(kMiB);
    const std::vector<uint8_t> between = noise(kBankSize, 9);
    port.place(between, 0x20000);
    // Bank 1 holds only zeros: its proof must not reach over bank 2, whose bytes are no part
    // of the image, to the data of bank 3.
    FlashRequest r = request({});
    r.segments = {{0x10000, std::vector<uint8_t>(kBankSize, 0x00)}, {0x30100, noise(0x400, 4)}};
    const JobRun run = flash(port, r);
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(holds(port, between, 0x20000));
    EXPECT_TRUE(holds(port, std::vector<uint8_t>(kBankSize, 0x00), 0x10000));
    EXPECT_TRUE(holds(port, std::vector<uint8_t>(0x100, kErased), 0x30000));
    EXPECT_TRUE(holds(port, r.segments[1].bytes, 0x30100));
    const std::vector<std::string> changes = port.changes();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "erase 2"), 0);
    ASSERT_EQ(run.report.banks.size(), 2u);
    EXPECT_EQ(run.report.banks[1].bank, 3u);
    EXPECT_EQ(run.report.segments, (std::vector<AddressRange>{{0x10000, 0x1FFFF}, {0x30100, 0x304FF}}));
    EXPECT_EQ(run.report.imageSize, kBankSize + 0x400);
    // Bank 2 is surveyed as a bank outside the image, before and after; each run of touched
    // banks is proven again by a CRC of its own.
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "crc 0x020000-0x02FFFF"), 2);
    EXPECT_EQ(run.report.survey->banks, 14u);
    EXPECT_TRUE(run.has("Flashing fw.bin (65 KiB in 2 segments from 0x010000)")) << run.events[0];
    EXPECT_TRUE(run.has("note bank 3: 0x030000-0x0300FF, 0x030500-0x03FFFF erased, not in the image"));

    const JobReport verified = verifyOn(port, r);
    ASSERT_TRUE(verified.ok()) << verified.message;
    EXPECT_EQ(verified.banks.size(), 2u);
    // The banks between segments are not checked: what they hold is not the image's.
    port.place(noise(16, 5), 0x20000);
    EXPECT_TRUE(verifyOn(port, r).ok());
}

TEST(Engine, a_one_bank_job_is_proven_again_after_its_write) {
    ScriptedPort port(kMiB);
    const JobRun run = flash(port, request(noise(0x800)));
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "crc 0x000000-0x00FFFF"), 2);
    EXPECT_TRUE(run.has("bank 0 proven again after the last write"));
}

TEST(Engine, recovery_retries_noise_and_stops_at_once_for_a_chip_that_refuses) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPort&)> fault;
        uint32_t attempts;  // allowed
        Outcome outcome;
        uint32_t attemptsMade;
        const char* message;  // part of it; empty when ok
    } cases[] = {
        {"damaged once", [](ScriptedPort& p) { p.damagedAttempts[1] = 1; }, 8, Outcome::Ok, 2, ""},
        {"damaged three times", [](ScriptedPort& p) { p.damagedAttempts[1] = 3; }, 8, Outcome::Ok, 4, ""},
        {"noise past the attempts", [](ScriptedPort& p) { p.damagedAttempts[1] = 9; }, 3, Outcome::DeviceFault, 3,
         "(3 attempts); the flash may be worn or the bus noisy"},
        {"write protected", [](ScriptedPort& p) { p.refusingBanks.insert(1); }, 8, Outcome::DeviceFault, 2,
         "twice; the flash is still write-protected or worn; check the chip variant"},
        {"write protected over a blank bank",
         [](ScriptedPort& p) {
             p.refusingBanks.insert(1);
             p.place(std::vector<uint8_t>(kBankSize, kErased), kBankSize);
         },
         8, Outcome::DeviceFault, 2, "it still reads erased, so the flash refused the writes; check the chip variant"},
        {"protection left on by a lost write", [](ScriptedPort& p) { p.protectedUntilPrepared[1] = 2; }, 8, Outcome::Ok,
         2, ""},
        {"erase never finishes", [](ScriptedPort& p) { p.failingErases.insert(1); }, 8, Outcome::DeviceFault, 2,
         "twice; the flash is still write-protected or worn"},
    };
    for (const Case& c : cases) {
        ScriptedPort port(kMiB);
        c.fault(port);
        FlashRequest r = request(noise(3 * kBankSize));
        r.attempts = c.attempts;
        const JobRun run = flash(port, r);
        EXPECT_EQ(run.report.outcome, c.outcome) << c.name << ": " << run.report.message;
        ASSERT_GE(run.report.banks.size(), 2u) << c.name;
        EXPECT_EQ(run.report.banks[1].attempts, c.attemptsMade) << c.name;
        EXPECT_EQ(run.report.banks[1].failedAttempts.size(), c.attemptsMade - (c.outcome == Outcome::Ok)) << c.name;
        if (c.outcome == Outcome::Ok) {
            // A bank that needed another attempt is a sign of an unreliable link: every bank is
            // then proven also over the ranges that split its pages.
            EXPECT_TRUE(run.report.thorough) << c.name;
            EXPECT_TRUE(run.report.escalation) << c.name;
            EXPECT_GE(run.report.banks[0].pageChecks, 128u) << c.name;
        } else {
            EXPECT_NE(run.report.message.find(c.message), std::string::npos) << c.name << ": " << run.report.message;
            EXPECT_EQ(run.report.step, run.report.banks[1].failedAttempts.back().step) << c.name;
            EXPECT_EQ(run.report.bank, 1u) << c.name;
            EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "reset"), 0) << c.name;
        }
    }
}

TEST(Engine, the_same_wrong_crc_twice_is_reported_at_once) {
    // The same damage every time: a worn cell, not noise. The chip is prepared again and the bank
    // tried once more, as for a protection that a lost write left on; on the first bank the job
    // also tries the conductor's own page write, as for a chip that loses its program set-up.
    for (uint32_t worn : {1u, 0u}) {
        ScriptedPort port(kMiB);
        port.wornBanks.insert(worn);
        const JobRun run = flash(port, request(noise(2 * kBankSize)));
        EXPECT_EQ(run.report.outcome, Outcome::DeviceFault) << worn;
        EXPECT_EQ(run.report.banks[worn].attempts, worn == 0 ? 4u : 3u) << worn;
        EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "prepare"), 2) << worn;
        EXPECT_NE(run.report.message.find("the same wrong CRC twice"), std::string::npos) << run.report.message;
    }
}

TEST(Engine, a_bank_of_zeros_is_proven_once_the_bank_past_its_zeros_is_written) {
    ScriptedPort port(kMiB);
    std::vector<uint8_t> image(kBankSize + 1, 0x00);
    const std::vector<uint8_t> tail = noise(0x400);
    image.insert(image.end(), tail.begin(), tail.end());
    const JobRun run = flash(port, request(image));
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_EQ(run.report.banks[0].provenAfter, 1u);
    EXPECT_LT(indexOf(port.log, "event bank-proven 1"), indexOf(port.log, "event bank-proven 0"));
    EXPECT_TRUE(run.has("proven once bank 1 was written"));
}

TEST(Engine, a_hub_that_vanishes_in_any_step_ends_the_job_as_no_device) {
    for (const char* step : {"prepare", "erase", "program", "crc", "mark", "protect"}) {
        ScriptedPort port(kMiB);
        port.flash[0x30000] = port.flash[0x30001] = kErased;  // the mode mark's place
        port.goneAt = step;
        FlashRequest r = request(noise(kBankSize + 0x100));
        r.modeMark = 0x30000;
        r.protect = true;
        const JobRun run = flash(port, r);
        EXPECT_EQ(run.report.outcome, Outcome::NoDevice) << step << ": " << run.report.message;
        EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "reset"), 0) << step;
        if (std::string(step) != "prepare") {
            EXPECT_NE(run.report.message.find("the hub stopped answering"), std::string::npos) << step;
        }
    }
}

TEST(Engine, the_mode_mark_is_written_only_after_every_bank_is_proven) {
    // Bank 1 needs a second attempt, and the final pass proves every bank page by page: the
    // mark comes after all of it, and its bank is proven whole afterwards.
    ScriptedPort port(kMiB);
    port.damagedAttempts[1] = 1;
    std::vector<uint8_t> image = noise(2 * kBankSize);
    std::fill(image.end() - 0x100, image.end(), kErased);
    FlashRequest r = request(image);
    r.modeMark = 2 * kBankSize - 0x80;
    const JobRun run = flash(port, r);
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    const size_t mark = indexOf(port.log, "mark 0x01FF80");
    for (size_t i = mark; i < port.log.size(); ++i) {
        EXPECT_EQ(port.log[i].rfind("program", 0), std::string::npos) << port.log[i];
        EXPECT_EQ(port.log[i].rfind("erase", 0), std::string::npos) << port.log[i];
    }
    EXPECT_GT(mark, indexOf(port.log, "event bank-proven 1"));
    EXPECT_TRUE(run.report.modeMark->bankProven);
    EXPECT_TRUE(run.has("mode mark 0xAA 0x55 at 0x01FF80  CRC 0x36 proven, and each byte by its own CRC"));
}

TEST(Engine, a_write_that_lands_outside_the_image_fails_the_job_naming_the_banks) {
    // The part is 1 MiB, the request says 2 MiB: bank 16 wraps onto bank 0.
    ScriptedPort port(kMiB);
    port.place(noise(kBankSize, 5), 0);
    FlashRequest r = request(noise(0x1000), 16 * kBankSize);
    r.flashSize = 2 * kMiB;
    const JobRun run = flash(port, r);
    EXPECT_EQ(run.report.outcome, Outcome::DeviceFault) << run.report.message;
    EXPECT_EQ(run.report.step, Step::Survey);
    EXPECT_EQ(run.report.bank, 0u);
    EXPECT_NE(run.report.message.find("bank(s) 0 to 15, outside the image, no longer read as before"),
              std::string::npos)
        << run.report.message;
}

TEST(Engine, a_change_beyond_the_first_mebibyte_needs_the_part_size) {
    ScriptedPort port(kMiB);
    FlashRequest r = request(noise(0x1000), 16 * kBankSize);
    r.flashSize.reset();
    const JobRun run = flash(port, r);
    EXPECT_EQ(run.report.outcome, Outcome::BadInput);
    EXPECT_NE(run.report.message.find("give the part's size"), std::string::npos);
    EXPECT_TRUE(port.log.empty());
    FlashRequest mark = request(noise(0x1000));
    mark.flashSize.reset();
    mark.modeMark = kMiB + 0x10;
    EXPECT_EQ(flash(port, mark).report.outcome, Outcome::BadInput);
    EXPECT_TRUE(port.log.empty());
}

TEST(Engine, a_stop_request_ends_the_job_between_pages_without_a_reset) {
    ScriptedPort port(kMiB);
    port.stopAfterPages = 300;
    const JobRun run = flash(port, request(noise(3 * kBankSize)));
    EXPECT_EQ(run.report.outcome, Outcome::Interrupted);
    EXPECT_EQ(run.report.bank, 1u);
    EXPECT_EQ(run.report.message, "interrupted while writing bank 1: the flash is incomplete; start the same job again");
    EXPECT_EQ(port.pagesProgrammed, 300u);
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), "reset"), 0);

    ScriptedPort between(kMiB);
    int asked = 0;
    const JobRun early = flash(between, request(noise(kBankSize)), [&] { return ++asked > 2; });
    EXPECT_EQ(early.report.outcome, Outcome::Interrupted);
    EXPECT_EQ(std::count(between.log.begin(), between.log.end(), "reset"), 0);
}

TEST(Engine, the_caller_hears_once_before_the_first_change_and_never_from_a_job_that_changes_nothing) {
    ScriptedPort port(kMiB);
    JobControl control;
    std::vector<uint32_t> told;
    control.beforeChange = [&](const HubInfo& hub) {
        told.push_back(hub.instance);
        port.log.push_back("told");
    };
    port.protectedUntilPrepared[0] = 2;  // the chip is prepared a second time: still one call
    EXPECT_TRUE(flashOn(port, request(noise(2 * kBankSize)), control, {101, "hub", ""}).ok());
    EXPECT_EQ(port.prepares, 2);
    EXPECT_EQ(told, std::vector<uint32_t>{101});
    EXPECT_EQ(port.changes().at(0), "told");
    EXPECT_EQ(port.changes().at(1), "prepare");

    told.clear();
    ScriptedPort other(kMiB, true);  // blank: a verify of 0xFF proves it
    EXPECT_TRUE(verifyOn(other, request(std::vector<uint8_t>(kBankSize, 0xFF)), control).ok());
    FlashRequest bad = request(noise(kBankSize));
    bad.variant = 7;
    EXPECT_EQ(flashOn(other, bad, control).outcome, Outcome::BadInput);
    EXPECT_TRUE(told.empty());
}

TEST(Engine, skip_matching_leaves_alone_the_banks_that_already_hold_the_image) {
    ScriptedPort port(kMiB);
    const std::vector<uint8_t> image = noise(3 * kBankSize);
    port.place(image, 0);
    port.flash[2 * kBankSize + 5] ^= 1;  // bank 2 differs
    FlashRequest r = request(image);
    r.skipMatching = true;
    const JobRun run = flash(port, r);
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(run.report.banks[0].matched && run.report.banks[1].matched);
    EXPECT_FALSE(run.report.banks[2].matched);
    EXPECT_EQ(run.report.banks[0].attempts, 0u);
    EXPECT_EQ(port.changes(), (std::vector<std::string>{"prepare", "event note", "event bank-skipped 0",
                                                        "event bank-skipped 1", "erase 2", "program 0x020000 x256",
                                                        "event bank-proven 2", "event note", "event note", "reset",
                                                        "event note"}));
    EXPECT_TRUE(holds(port, image, 0));
}

TEST(Engine, a_chip_that_forgets_its_program_setup_is_written_with_the_conductors_page_write) {
    ScriptedPort port(kMiB);
    port.forgetsProgramSetup = true;
    const std::vector<uint8_t> image = noise(2 * kBankSize);
    const JobRun run = flash(port, request(image));
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(holds(port, image, 0));
    // Twice the same wrong CRC with the lean sequence, then right with the conductor's page write;
    // not a sign of an unreliable link, so the job does not escalate.
    EXPECT_EQ(run.report.banks[0].attempts, 3u);
    EXPECT_LT(indexOf(port.log, "seed writes"), indexOf(port.log, "erase 1"));
    EXPECT_TRUE(run.has("the chip does not keep its program set-up between pages"));
    EXPECT_FALSE(run.report.escalation);
    EXPECT_FALSE(run.report.thorough);
}

TEST(Engine, protection_is_reported_as_requested_unless_the_chip_confirms_it) {
    for (bool confirmed : {false, true}) {
        ScriptedPort port(kMiB);
        port.protectionConfirmed = confirmed;
        FlashRequest r = request(noise(0x100));
        r.protect = true;
        const JobRun run = flash(port, r);
        ASSERT_TRUE(run.report.ok());
        EXPECT_TRUE(run.report.protectionRequested);
        EXPECT_EQ(run.report.protectionConfirmed, confirmed);
        EXPECT_EQ(run.has("write protection requested"), !confirmed);
    }
}

TEST(Engine, verify_names_the_banks_that_differ_and_resets_the_chip) {
    ScriptedPort port(kMiB);
    const std::vector<uint8_t> image = noise(3 * kBankSize);
    port.place(image, 0x40000);
    port.flash[0x50000 + 77] ^= 0x01;
    FlashRequest r = request(image, 0x40000);
    JobReport report = verifyOn(port, r);
    EXPECT_EQ(report.outcome, Outcome::DeviceFault);
    EXPECT_EQ(report.bank, 5u);
    EXPECT_EQ(report.message.rfind("1 of 3 bank(s) do not hold the image (first: bank 5, CRC", 0), 0u) << report.message;
    EXPECT_TRUE(report.banks[0].proven && !report.banks[1].proven && report.banks[2].proven);
    EXPECT_EQ(port.changes(), (std::vector<std::string>{"prepare (protection kept)", "reset"}));

    port.flash[0x50000 + 77] ^= 0x01;
    report = verifyOn(port, r);
    EXPECT_TRUE(report.ok()) << report.message;
}

TEST(Engine, planning_is_linear_in_the_image_size) {
    // 64 MiB of zeros on a 4-byte part: every bank is a bank of zeros, each waiting for the
    // next; the plan is made in one pass.
    FlashRequest r = request(std::vector<uint8_t>(64 * kMiB, 0x00));
    r.fourByte = true;
    r.variant = 4;
    r.pinShare = 0x101C;
    r.gpoValue = 0x1041;
    r.flashSize = 64 * kMiB;
    const JobPlan plan = planFlash(r);
    ASSERT_TRUE(plan.report.ok()) << plan.report.message;
    ASSERT_EQ(plan.banks.size(), 1024u);
    EXPECT_EQ(plan.banks[0].proof.waitsFor, 1u);
    EXPECT_EQ(plan.banks[1000].proof.waitsFor, 1001u);
}

}  // namespace Tolvar::job

namespace Tolvar::job {

namespace {

/// The byte that, XORed in at `b`, cancels the change of the bank's CRC that XORing `d` in at
/// `a` (a < b) makes: CRC-8 is linear and zeros after an error keep its CRC at 0.
uint8_t cancelling(uint64_t a, uint64_t b, uint8_t d) { return crc8Fill(0x00, b - a - 1, crc8Fill(d, 1)); }

}  // namespace

TEST(Engine, two_bytes_changed_in_two_ranges_so_that_the_bank_crc_stays_are_seen_by_the_ranges_that_split_pages) {
    // Bank 1 of a two-bank image holds it but for two bytes changed so that its CRC stays.
    struct Case {
        const char* name;
        uint64_t a, b;  // offsets in the bank
        bool seen;
    } cases[] = {
        {"the first and the last 128 bytes", 0x005, 0xFFFA, true},
        {"the first halves of an odd and an even page", 0x310, 0x420, true},
        {"the second halves of a page pair", 400, 908, true},
        {"the two halves of one page", 0x710, 0x790, true},
        {"either side of a page's middle", 0x57F, 0x580, true},
        {"far apart", 0x1234, 0xE0F0, true},
        // The limit: both within one range, from the middle of page 9 to the middle of page 10.
        {"within one range", 0x9C0, 0xA10, false},
    };
    const std::vector<uint8_t> image = noise(2 * kBankSize, 17);
    for (const Case& c : cases) {
        ScriptedPort port(kMiB);
        port.place(image, 0);
        port.flash[kBankSize + c.a] ^= 0x5A;
        port.flash[kBankSize + c.b] ^= cancelling(c.a, c.b, 0x5A);
        ASSERT_EQ(crc8(std::span<const uint8_t>(port.flash).subspan(kBankSize, kBankSize)),
                  crc8(std::span<const uint8_t>(image).subspan(kBankSize, kBankSize)))
            << c.name;

        FlashRequest r = request(image);
        r.thorough = true;
        const JobReport verified = verifyOn(port, r);
        EXPECT_EQ(verified.outcome, c.seen ? Outcome::DeviceFault : Outcome::Ok) << c.name << ": " << verified.message;
        EXPECT_EQ(verifyOn(port, request(image)).outcome, Outcome::Ok) << c.name;  // the bank's CRC alone

        FlashRequest skipping = request(image);
        skipping.skipMatching = true;
        const JobRun run = flash(port, skipping);
        ASSERT_TRUE(run.report.ok()) << c.name << ": " << run.report.message;
        EXPECT_TRUE(run.report.banks[0].matched) << c.name;
        EXPECT_EQ(run.report.banks[1].matched, !c.seen) << c.name;
        EXPECT_EQ(holds(port, image, 0), c.seen) << c.name;  // rewritten where seen
    }
}

TEST(Engine, a_bank_that_reads_blank_is_written_without_an_erase_and_counted) {
    ScriptedPort port(kMiB, true);  // a new part
    std::vector<uint8_t> image = noise(3 * kBankSize);
    std::fill_n(image.begin() + kBankSize, kBankSize, kErased);  // bank 1: nothing to write
    const JobRun run = flash(port, request(image));
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(holds(port, image, 0));
    EXPECT_EQ(port.changes(), (std::vector<std::string>{"prepare", "event note", "program 0x000000 x256",
                                                        "event bank-proven 0", "event bank-proven 1",
                                                        "program 0x020000 x256", "event bank-proven 2", "event note",
                                                        "event note", "reset", "event note"}));
    EXPECT_EQ(run.report.erasesLeftOut(), 3u);
    EXPECT_TRUE(run.has("bank-proven 0 bank 0 0x000000-0x00FFFF  256 pages written, 0 skipped, erase left out (it "
                        "read blank)  CRC 0x"));
    // The blank bank's proof is the CRC of the bank and that of its first 32 KiB but one byte,
    // read for it.
    EXPECT_TRUE(run.has("bank-proven 1 bank 1 0x010000-0x01FFFF  0 pages written, 256 skipped, erase left out (it "
                        "read blank)  CRC 0xDE, 0xF3 over 0x010000-0x017FFE proven"));
    EXPECT_TRUE(run.has("Done: 3 bank(s) written and proven by CRC, 3 erase(s) left out (those banks read blank); "
                        "chip reset."));
}

TEST(Engine, old_data_that_reads_blank_is_caught_by_the_proof_and_the_bank_erased) {
    // Bank 1's first half is blank, its second half holds two bytes of old data that leave the
    // bank's CRC at 0xDE: it reads blank (1 bank in 65,536 does).
    ScriptedPort port(kMiB);
    std::fill_n(port.flash.begin() + static_cast<ptrdiff_t>(kBankSize), kBankSize, kErased);
    const uint64_t a = kBankSize + 0x8123, b = kBankSize + 0x8456;
    port.flash[a] ^= 0x5A;
    port.flash[b] ^= cancelling(a, b, 0x5A);
    const std::vector<uint8_t> image = noise(2 * kBankSize, 5);
    const JobRun run = flash(port, request(image));
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_TRUE(holds(port, image, 0));
    const BankReport& bank = run.report.banks[1];
    EXPECT_EQ(bank.attempts, 2u);
    EXPECT_FALSE(bank.eraseLeftOut);
    ASSERT_EQ(bank.failedAttempts.size(), 1u);
    EXPECT_NE(bank.failedAttempts[0].problem.find("(written without an erase: the bank read blank)"),
              std::string::npos)
        << bank.failedAttempts[0].problem;
    EXPECT_LT(indexOf(port.log, "program 0x010000 x256"), indexOf(port.log, "erase 1"));
    EXPECT_EQ(run.report.erasesLeftOut(), 0u);
}

TEST(Engine, a_job_that_writes_nothing_says_how_many_banks_it_left_alone) {
    ScriptedPort port(kMiB);
    const std::vector<uint8_t> image = noise(5 * kBankSize);
    port.place(image, 0);
    FlashRequest r = request(image);
    r.skipMatching = true;
    const JobRun run = flash(port, r);
    ASSERT_TRUE(run.report.ok()) << run.report.message;
    EXPECT_EQ(run.report.banksWritten(), 0u);
    EXPECT_EQ(run.report.banksLeftAlone(), 5u);
    EXPECT_EQ(run.report.proofName(), "thorough");
    EXPECT_TRUE(run.has("Done: 0 bank(s) written, 5 left alone (already holding the image, proven over ranges that "
                        "split every page); chip reset."));

    port.flash[3 * kBankSize + 9] ^= 0x01;
    const JobRun some = flash(port, r);
    ASSERT_TRUE(some.report.ok()) << some.report.message;
    EXPECT_EQ(some.report.proofName(), "default");  // the bank written got the default proof
    EXPECT_TRUE(some.has("Done: 1 bank(s) written and proven by CRC, 4 left alone (already holding the image, "
                         "proven over ranges that split every page); chip reset."));
}

}  // namespace Tolvar::job
