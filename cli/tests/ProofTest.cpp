#include "cli/BankProof.h"

#include <gtest/gtest.h>

#include "TestImages.h"

namespace Tolvar::cli {

using test::FakeFlash;
using test::noise;
using test::zeroCrcBank;

namespace {

const Geometry kMiB{false, 1 << 20};
const SettledBanks kAll = [](uint32_t) { return true; };

ProofResult prove(const ExpectedFlash& expected, uint32_t bank, FakeFlash& flash, const SettledBanks& settled = kAll) {
    return runProof(planProof(expected, bank, settled, kMiB),
                    [&](uint64_t first, uint64_t last) { return flash.crc(first, last); });
}

/// Every check of a plan expects a non-zero CRC, which a time-out can never give.
void expectNoZeroCheck(const ProofPlan& plan) {
    for (const CrcCheck& c : plan.checks) EXPECT_NE(c.expected, 0) << c.first << "-" << c.last;
}

}  // namespace

TEST(Proof, a_bank_with_a_nonzero_crc_is_one_check_over_the_bank) {
    const std::vector<uint8_t> bytes = noise(kBankSize + 5);
    const ExpectedFlash expected(bytes, 0x20000, std::nullopt);
    const ProofPlan plan = planProof(expected, 3, kAll, kMiB);
    ASSERT_EQ(plan.checks.size(), 1u);
    EXPECT_EQ(plan.checks[0].first, 0x30000u);
    EXPECT_EQ(plan.checks[0].last, 0x3FFFFu);
    EXPECT_TRUE(plan.anchors.empty());
}

TEST(Proof, a_bank_whose_crc_is_zero_is_split_in_two_nonzero_checks) {
    std::vector<uint8_t> bytes = noise(kBankSize);
    zeroCrcBank(bytes, 0);
    ASSERT_EQ(crc8(bytes), 0);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    const ProofPlan plan = planProof(expected, 0, kAll, kMiB);
    ASSERT_EQ(plan.checks.size(), 2u);
    EXPECT_EQ(plan.checks[0].first, 0u);
    EXPECT_EQ(plan.checks[0].last + 1, plan.checks[1].first);
    EXPECT_EQ(plan.checks[1].last, kBankSize - 1);
    EXPECT_EQ(plan.checks[1].first % kPageSize, 0u);
    expectNoZeroCheck(plan);

    FakeFlash flash(1 << 20);
    flash.place(bytes, 0);
    EXPECT_TRUE(prove(expected, 0, flash).proven);
    flash.timesOut = true;
    EXPECT_FALSE(prove(expected, 0, flash).proven);
}

TEST(Proof, a_zero_crc_bank_without_a_good_page_boundary_splits_at_a_byte) {
    // Zeros but for two bytes at the start, chosen so that the CRC is 0 after the second: every
    // page boundary sees a prefix CRC of 0, so the split comes after the first byte.
    std::vector<uint8_t> bytes(kBankSize, 0);
    bytes[0] = 0x01;
    bytes[1] = crc8Fill(0x01, 1);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    ASSERT_EQ(expected.crc(0, kBankSize - 1), 0);
    const ProofPlan plan = planProof(expected, 0, kAll, kMiB);
    ASSERT_EQ(plan.checks.size(), 2u);
    EXPECT_EQ(plan.checks[0].last, 0u);  // only the first byte's prefix is non-zero
    expectNoZeroCheck(plan);
    FakeFlash flash(1 << 20);
    flash.place(bytes, 0);
    EXPECT_TRUE(prove(expected, 0, flash).proven);
}

TEST(Proof, a_bank_of_zeros_reaches_the_nearest_known_nonzero_byte) {
    // Banks 0 and 2 hold data, bank 1 only zeros: once bank 0 is settled the check runs from its
    // last byte; with only bank 1 settled it reaches into bank 2 when that is settled.
    std::vector<uint8_t> bytes = noise(3 * kBankSize);
    std::fill_n(bytes.begin() + kBankSize - 16, kBankSize + 16 + 7, 0);  // zeros 0xFFF0..0x20006
    bytes[0xFFEF] = 0x11;
    bytes[0x20007] = 0x22;
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    const ProofPlan back = planProof(expected, 1, kAll, kMiB);
    ASSERT_EQ(back.checks.size(), 1u);
    EXPECT_EQ(back.checks[0].first, 0xFFEFu);
    EXPECT_EQ(back.checks[0].last, 0x1FFFFu);
    const ProofPlan forward = planProof(expected, 1, [](uint32_t b) { return b != 0; }, kMiB);
    ASSERT_EQ(forward.checks.size(), 1u);
    EXPECT_EQ(forward.checks[0].first, 0x10000u);
    EXPECT_EQ(forward.checks[0].last, 0x20007u);
    expectNoZeroCheck(back);
    expectNoZeroCheck(forward);

    FakeFlash flash(1 << 20);
    flash.place(bytes, 0);
    EXPECT_TRUE(prove(expected, 1, flash).proven);
    flash.bytes[0x18000] = 0x01;  // one wrong byte in the bank of zeros
    const ProofResult wrong = prove(expected, 1, flash);
    EXPECT_FALSE(wrong.proven);
    EXPECT_NE(wrong.problem.find("over 0x00FFEF-0x01FFFF"), std::string::npos) << wrong.problem;
}

TEST(Proof, a_bank_of_zeros_with_nothing_known_around_it_is_anchored_on_the_chip) {
    // Only banks 4 and 5, all zeros. Bank 4 while bank 5 is not yet written: its run of zeros
    // is bank 4 alone, anchored on the bytes at 0x3FFFF and 0x50000.
    const std::vector<uint8_t> bytes(2 * kBankSize, 0);
    const ExpectedFlash expected(bytes, 0x40000, std::nullopt);
    const SettledBanks upTo4 = [](uint32_t b) { return b <= 4; };
    const ProofPlan plan = planProof(expected, 4, upTo4, kMiB);
    EXPECT_TRUE(plan.checks.empty());
    EXPECT_EQ(plan.anchors, (std::vector<uint64_t>{0x3FFFF, 0x50000}));
    EXPECT_EQ(planProof(expected, 5, kAll, kMiB).anchors, (std::vector<uint64_t>{0x3FFFF, 0x60000}));

    struct Case {
        uint8_t before, after;  // what the flash holds next to the run of zeros
        bool bankRight;
        bool proven;
    } cases[] = {
        {0x5A, 0x00, true, true},    // the byte before anchors
        {0x00, 0xC3, true, true},    // the byte before is 0x00 too: the byte after anchors
        {0x00, 0x00, true, false},   // nothing tells zeros from a time-out
        {0x5A, 0xC3, false, false},  // a wrong byte in the bank
        {0x00, 0xC3, false, false},
    };
    for (const Case& c : cases) {
        FakeFlash flash(1 << 20);
        flash.place(bytes, 0x40000);
        flash.bytes[0x3FFFF] = c.before;
        flash.bytes[0x60000] = c.after;
        if (!c.bankRight) flash.bytes[0x5ABCD] = 0x10;
        const ProofResult result = prove(expected, 5, flash);
        EXPECT_EQ(result.proven, c.proven) << int(c.before) << " " << int(c.after) << " " << result.problem;
        EXPECT_TRUE(result.results.front().anchor);
    }
    FakeFlash silent(1 << 20);
    silent.place(bytes, 0x40000);
    silent.bytes[0x3FFFF] = 0x5A;
    silent.timesOut = true;
    EXPECT_FALSE(prove(expected, 5, silent).proven);
}

TEST(Proof, a_chip_that_times_out_never_proves_any_bank) {
    // One image with every kind of bank: data, CRC 0, zeros after data, erased, zeros after 0xFF.
    std::vector<uint8_t> bytes = noise(5 * kBankSize);
    zeroCrcBank(bytes, kBankSize);
    std::fill_n(bytes.begin() + 2 * kBankSize, kBankSize, 0);
    std::fill_n(bytes.begin() + 4 * kBankSize, kBankSize, 0);
    std::fill_n(bytes.begin() + 3 * kBankSize, kBankSize, kErased);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    FakeFlash right(1 << 20);
    right.place(bytes, 0);
    FakeFlash silent = right;
    silent.timesOut = true;
    for (uint32_t bank = 0; bank < 5; ++bank) {
        expectNoZeroCheck(planProof(expected, bank, kAll, kMiB));
        EXPECT_TRUE(prove(expected, bank, right).proven) << bank;
        EXPECT_FALSE(prove(expected, bank, silent).proven) << bank;
        for (uint64_t at : {bankFirst(bank), bankFirst(bank) + 0x7FFF, bankLast(bank)}) {
            FakeFlash wrong = right;
            wrong.bytes[at] ^= 0x20;
            EXPECT_FALSE(prove(expected, bank, wrong).proven) << bank << " at " << at;
        }
    }
}

TEST(Proof, bank_runs_cover_the_banks_with_the_crc_of_each_run) {
    // Banks 1 to 5 at most two to a run; the image's bytes past its end read 0xFF.
    const std::vector<uint8_t> bytes = noise(5 * kBankSize + 0x100);
    const ExpectedFlash expected(bytes, kBankSize, std::nullopt);
    const std::vector<CrcCheck> runs = bankRuns(expected, 1, 5, 2);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, bankFirst(1));
    EXPECT_EQ(runs[0].last, bankLast(2));
    EXPECT_EQ(runs[1].first, bankFirst(3));
    EXPECT_EQ(runs[2].first, bankFirst(5));
    EXPECT_EQ(runs[2].last, bankLast(5));
    FakeFlash flash(1 << 20);
    flash.place(bytes, kBankSize);
    for (const CrcCheck& run : runs) EXPECT_EQ(run.expected, flash.crc(run.first, run.last));
    EXPECT_EQ(bankRuns(expected, 2, 4, 64).size(), 1u);
}

TEST(Proof, a_bank_run_whose_crc_is_zero_expects_zero) {
    std::vector<uint8_t> bytes = noise(2 * kBankSize);
    bytes.back() = crc8(std::span<const uint8_t>(bytes).first(bytes.size() - 1));
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    EXPECT_EQ(bankRuns(expected, 0, 1, 64)[0].expected, 0);
}

}  // namespace Tolvar::cli
