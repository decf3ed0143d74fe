#include "job/Proof.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "TestImages.h"

namespace Tolvar::job {

using test::FakeFlash;
using test::noise;
using test::zeroCrcBank;

namespace {

const Geometry kMiB{false, 1 << 20};
const Settlement kAll = Settlement::all();

/// The touched banks `first` to `last` with those that `settled` names settled.
template <typename Predicate>
Settlement settledWhere(uint32_t first, uint32_t last, Predicate settled) {
    Settlement s = Settlement::none(first, last);
    for (uint32_t b = first; b <= last; ++b) {
        if (settled(b)) s.settle(b);
    }
    return s;
}

ProofResult prove(const ExpectedFlash& expected, uint32_t bank, FakeFlash& flash, const Settlement& settled = kAll) {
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

TEST(Proof, old_data_that_repeats_and_reads_the_erased_banks_crc_never_passes_for_a_blank_bank) {
    // A bank that must read blank is also proven over its first 32 KiB but one byte. Old data
    // that repeats every 2^k bytes (a fill, a page of a test pattern) and reads the erased bank's
    // CRC reads blank over the bank's first half too: that range would add nothing.
    const ExpectedFlash expected(std::vector<uint8_t>(kBankSize, kErased), 0x20000, std::nullopt);
    const ProofPlan plan = planProof(expected, 2, kAll, kMiB);
    ASSERT_EQ(plan.checks.size(), 2u);
    EXPECT_TRUE(plan.checks[1].blankPart);
    EXPECT_EQ(plan.checks[1].last - plan.checks[1].first + 1, kBlankPart);
    for (const size_t period : {1u, 2u, 256u, 4096u}) {
        // The period's last byte chosen so that the bank reads the erased bank's CRC; a fill of
        // one byte does so only as 0x02.
        std::vector<uint8_t> bank(kBankSize);
        std::vector<uint8_t> unit = period == 1 ? std::vector<uint8_t>{0x02} : noise(period, 7);
        for (unsigned last = 0; last < 256; ++last) {
            if (period > 1) unit.back() = static_cast<uint8_t>(last);
            for (size_t i = 0; i < kBankSize; ++i) bank[i] = unit[i % period];
            if (crc8(bank) == kErasedBankCrc) break;
        }
        ASSERT_EQ(crc8(bank), kErasedBankCrc) << period;
        ASSERT_EQ(crc8(std::span<const uint8_t>(bank).first(kBankSize / 2)), crc8Fill(kErased, kBankSize / 2))
            << period;
        FakeFlash flash(1 << 20);
        std::copy(bank.begin(), bank.end(), flash.bytes.begin() + 0x20000);
        const ProofResult result = prove(expected, 2, flash);
        EXPECT_FALSE(result.proven) << period;
        EXPECT_TRUE(result.results.back().check.blankPart) << period;
    }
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
    const ProofPlan forward = planProof(expected, 1, settledWhere(0, 2, [](uint32_t b) { return b != 0; }), kMiB);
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
    // is bank 4 alone, anchored on the byte at 0x3FFFF, or else proven once bank 5 is.
    const std::vector<uint8_t> bytes(2 * kBankSize, 0);
    const ExpectedFlash expected(bytes, 0x40000, std::nullopt);
    const ProofPlan plan = planProof(expected, 4, settledWhere(4, 5, [](uint32_t b) { return b <= 4; }), kMiB);
    EXPECT_TRUE(plan.checks.empty());
    EXPECT_EQ(plan.anchors, (std::vector<uint64_t>{0x3FFFF}));
    EXPECT_EQ(plan.waitsFor, 5u);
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

}  // namespace Tolvar::job

namespace Tolvar::job {

namespace {

ProofOptions thoroughly() {
    ProofOptions options;
    options.thorough = true;
    return options;
}

ProofResult proveThoroughly(const ExpectedFlash& expected, uint32_t bank, FakeFlash& flash,
                            const Settlement& settled = kAll) {
    return runProof(planProof(expected, bank, settled, kMiB, thoroughly()),
                    [&](uint64_t first, uint64_t last) { return flash.crc(first, last); });
}

/// Every half-page boundary of the bank (the middle of each page) is an end of a check that
/// splits pages, or, for a bank of zeros with nothing known around it, left to the anchor.
void expectEveryHalfPageAnEnd(const ProofPlan& plan) {
    for (uint64_t middle = bankFirst(plan.bank) + kPageSize / 2; middle < bankLast(plan.bank); middle += kPageSize) {
        const bool end = std::any_of(plan.checks.begin(), plan.checks.end(), [&](const CrcCheck& c) {
            return c.splitsPages && (c.first == middle || c.last + 1 == middle);
        });
        const bool anchored = std::find(plan.anchoredSplits.begin(), plan.anchoredSplits.end(), middle) !=
                              plan.anchoredSplits.end();
        EXPECT_TRUE(end || anchored) << "bank " << plan.bank << " middle " << middle;
    }
}

/// How many checks that split pages hold each byte of the bank.
std::vector<int> coverage(const ProofPlan& plan) {
    std::vector<int> count(kBankSize);
    for (const CrcCheck& c : plan.checks) {
        if (!c.splitsPages) continue;
        for (uint64_t at = std::max(c.first, bankFirst(plan.bank)); at <= std::min(c.last, bankLast(plan.bank)); ++at) {
            ++count[at - bankFirst(plan.bank)];
        }
    }
    return count;
}

}  // namespace

TEST(Proof, a_bank_of_zeros_whose_anchor_the_job_writes_later_waits_for_that_bank) {
    // Bank 0 only zeros, with nothing before it; bank 1, still to be written, starts 0x00 too.
    std::vector<uint8_t> bytes(kBankSize + 1, 0x00);
    bytes.push_back(0x42);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    const ProofPlan waiting = planProof(expected, 0, Settlement::none(0, 1), kMiB);
    EXPECT_TRUE(waiting.checks.empty());
    EXPECT_TRUE(waiting.anchors.empty());  // the byte at 0x10000 is about to change
    EXPECT_EQ(waiting.waitsFor, 1u);

    // The old contents of bank 1 begin with 0x00, as a first flash of this image leaves them.
    FakeFlash flash(1 << 20);
    flash.place(std::vector<uint8_t>(kBankSize, 0x00), 0);
    flash.bytes[0x10000] = 0x00;
    const auto read = [&](uint64_t first, uint64_t last) { return flash.crc(first, last); };
    const ProofResult early = runProof(waiting, read);
    EXPECT_FALSE(early.proven);
    EXPECT_EQ(early.waitingFor, 1u);
    EXPECT_NE(early.problem.find("proven once bank 1 is written"), std::string::npos) << early.problem;

    // Once bank 1 is written and proven, bank 0 reaches its first non-zero byte.
    flash.place(bytes, 0);
    const ProofPlan later = planProof(expected, 0, kAll, kMiB);
    ASSERT_EQ(later.checks.size(), 1u);
    EXPECT_EQ(later.checks[0].first, 0u);
    EXPECT_EQ(later.checks[0].last, 0x10001u);
    EXPECT_TRUE(runProof(later, read).proven);
    flash.bytes[0x8000] = 0x01;
    EXPECT_FALSE(runProof(later, read).proven);
}

TEST(Proof, a_waiting_bank_of_zeros_is_proven_at_once_by_a_byte_before_its_zeros) {
    // Banks 4 and 5 only zeros, bank 6 still to be written: the byte at 0x3FFFF, outside the job,
    // anchors bank 4 straight away when it is not 0x00.
    std::vector<uint8_t> bytes(2 * kBankSize, 0x00);
    bytes.push_back(0x01);
    const ExpectedFlash expected(bytes, 0x40000, std::nullopt);
    const ProofPlan plan = planProof(expected, 4, Settlement::none(4, 6), kMiB);
    EXPECT_EQ(plan.anchors, (std::vector<uint64_t>{0x3FFFF}));
    EXPECT_EQ(plan.waitsFor, 5u);
    FakeFlash flash(1 << 20);
    flash.place(bytes, 0x40000);
    flash.bytes[0x3FFFF] = 0x77;
    const auto read = [&](uint64_t first, uint64_t last) { return flash.crc(first, last); };
    EXPECT_TRUE(runProof(plan, read).proven);
    flash.bytes[0x3FFFF] = 0x00;
    EXPECT_EQ(runProof(plan, read).waitingFor, 5u);
    // Bank 5, while bank 4 waits: the byte before its zeros lies in bank 4, no anchor either.
    const ProofPlan next = planProof(expected, 5, Settlement::none(4, 6), kMiB);
    EXPECT_TRUE(next.anchors.empty());
    EXPECT_EQ(next.waitsFor, 6u);
}

TEST(Proof, a_thorough_proof_tiles_the_bank_at_its_half_pages_and_never_expects_zero) {
    // Banks of every kind: data whose CRC is 0, zeros between data, data with runs of zeros
    // over several ranges, erased, zeros after 0xFF, data, and a bank that ends the image part
    // way.
    std::vector<uint8_t> bytes = noise(6 * kBankSize + 0x1234, 7);
    zeroCrcBank(bytes, 0);
    std::fill_n(bytes.begin() + kBankSize, kBankSize, 0x00);
    for (size_t at = 2 * kBankSize; at < 3 * kBankSize; at += 0x1000) std::fill_n(bytes.begin() + at, 0xC00, 0x00);
    std::fill_n(bytes.begin() + 3 * kBankSize, kBankSize, kErased);
    std::fill_n(bytes.begin() + 4 * kBankSize, kBankSize, 0x00);
    // In bank 5, the range over the middles of pages 0x20 and 0x21 holds data whose CRC is 0.
    const size_t zeroRange = 5 * kBankSize + 0x2080;
    bytes[zeroRange + kPageSize - 1] = crc8(std::span<const uint8_t>(bytes).subspan(zeroRange, kPageSize - 1));
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    FakeFlash right(1 << 20);
    right.place(bytes, 0);
    FakeFlash silent = right;
    silent.timesOut = true;
    for (uint32_t bank = 0; bank <= 6; ++bank) {
        const ProofPlan plan = planProof(expected, bank, kAll, kMiB, thoroughly());
        expectNoZeroCheck(plan);
        expectEveryHalfPageAnEnd(plan);
        if (!expected.bankAllZero(bank)) {  // a bank of zeros: ranges that reach a non-zero byte
            const std::vector<int> count = coverage(plan);
            EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](int n) { return n >= 1; })) << bank;
        }
        const ProofResult proven = proveThoroughly(expected, bank, right);
        EXPECT_TRUE(proven.proven) << bank << ": " << proven.problem;
        EXPECT_FALSE(proveThoroughly(expected, bank, silent).proven) << bank;
    }
    // A bank of data: the bank's check, then its first 128 bytes, 255 ranges of 256 from the
    // middle of a page to the middle of the next, its last 128 bytes; every byte in exactly one
    // of them. The range whose CRC is 0 is split in two.
    const ProofPlan data = planProof(expected, 5, kAll, kMiB, thoroughly());
    EXPECT_FALSE(data.checks[0].splitsPages);
    EXPECT_EQ(data.checks[0].first, 0x50000u);
    EXPECT_EQ(data.checks[0].last, 0x5FFFFu);
    EXPECT_GE(data.checks.size(), 1 + kSplittingChecks + 1);
    EXPECT_EQ(data.checks[1].first, 0x50000u);
    EXPECT_EQ(data.checks[1].last, 0x5007Fu);
    EXPECT_EQ(data.checks[2].first, 0x50080u);
    EXPECT_EQ(data.checks[2].last, 0x5017Fu);
    EXPECT_EQ(data.checks.back().first, 0x5FF80u);
    EXPECT_EQ(data.checks.back().last, 0x5FFFFu);
    const std::vector<int> once = coverage(data);
    EXPECT_TRUE(std::all_of(once.begin(), once.end(), [](int n) { return n == 1; }));
    EXPECT_TRUE(std::any_of(data.checks.begin(), data.checks.end(), [&](const CrcCheck& c) {
        return c.first == zeroRange && c.last < zeroRange + kPageSize - 1;
    }));
}

TEST(Proof, a_thorough_proof_sees_an_error_that_the_crc_of_the_bank_cannot) {
    const std::vector<uint8_t> bytes = noise(2 * kBankSize, 21);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    FakeFlash flash(1 << 20);
    flash.place(bytes, 0);

    // Two bytes changed by the same value 127 bytes apart: x^(8 * 127) is 1 modulo the
    // polynomial, so the change is a multiple of it and every range holding both reads as before.
    FakeFlash pair = flash;
    pair.bytes[0x10000 + 0x3000 + 100] ^= 0x5A;
    pair.bytes[0x10000 + 0x3000 + 227] ^= 0x5A;
    ASSERT_EQ(pair.crc(0x10000, 0x1FFFF), flash.crc(0x10000, 0x1FFFF));
    EXPECT_TRUE(prove(expected, 1, pair).proven);  // the blind spot
    const ProofResult seen = proveThoroughly(expected, 1, pair);
    EXPECT_FALSE(seen.proven);
    EXPECT_TRUE(seen.failedSplittingPages());
    EXPECT_NE(seen.problem.find("over 0x012F80-0x01307F"), std::string::npos) << seen.problem;

    // A page whose burst was lost reads 0xFF where its data should be. Choose the page's last
    // byte so that this error is a multiple of the polynomial too.
    std::vector<uint8_t> lost = bytes;
    const uint64_t page = 0x4200;  // an even page of bank 0
    std::vector<uint8_t> error(kPageSize);
    for (size_t i = 0; i + 1 < kPageSize; ++i) error[i] = lost[page + i] ^ kErased;
    // The last byte's error that cancels the CRC of the rest: the CRC of the page's error,
    // continued with one more byte, must be 0.
    error.back() = crc8(std::span<const uint8_t>(error).first(kPageSize - 1));
    lost[page + kPageSize - 1] = error.back() ^ kErased;
    const ExpectedFlash lostExpected(lost, 0, std::nullopt);
    FakeFlash dropped(1 << 20);
    dropped.place(lost, 0);
    std::fill_n(dropped.bytes.begin() + page, kPageSize, kErased);
    ASSERT_EQ(dropped.crc(0, kBankSize - 1), crc8(std::span<const uint8_t>(lost).first(kBankSize)));
    EXPECT_TRUE(prove(lostExpected, 0, dropped).proven);  // the bank's CRC alone takes it
    EXPECT_FALSE(proveThoroughly(lostExpected, 0, dropped).proven);
    // The right contents pass both.
    FakeFlash written(1 << 20);
    written.place(lost, 0);
    EXPECT_TRUE(proveThoroughly(lostExpected, 0, written).proven);
}

TEST(Proof, a_thorough_proof_of_zeros_with_nothing_known_around_reaches_the_anchor_from_every_page) {
    const std::vector<uint8_t> bytes(kBankSize, 0x00);
    const ExpectedFlash expected(bytes, 0x40000, std::nullopt);
    const ProofPlan plan = planProof(expected, 4, kAll, kMiB, thoroughly());
    EXPECT_TRUE(plan.checks.empty());
    EXPECT_EQ(plan.anchoredSplits.size(), kBankSize / kPageSize);
    expectEveryHalfPageAnEnd(plan);
    FakeFlash flash(1 << 20);
    flash.place(bytes, 0x40000);
    flash.bytes[0x50000] = 0x9C;  // the byte after the run anchors (the one before reads 0x00)
    flash.bytes[0x3FFFF] = 0x00;
    const ProofResult right = proveThoroughly(expected, 4, flash);
    EXPECT_TRUE(right.proven) << right.problem;
    EXPECT_EQ(splittingChecksPassed(right), kBankSize / kPageSize);
    // Zeros read as two bytes of the same value 127 apart: the bank's own check cannot see it.
    FakeFlash wrong = flash;
    wrong.bytes[0x47000 + 10] = 0x33;
    wrong.bytes[0x47000 + 137] = 0x33;
    EXPECT_TRUE(prove(expected, 4, wrong).proven);
    EXPECT_FALSE(proveThoroughly(expected, 4, wrong).proven);
}

}  // namespace Tolvar::job

namespace Tolvar::job {

TEST(Proof, ranges_one_after_the_other_are_read_over_chains_that_share_their_start) {
    // Each range's CRC follows exactly from the CRC of its chain so far; the chip is told a new
    // start only every 16 ranges, so a range costs it one register write, not two.
    const std::vector<uint8_t> bytes = noise(kBankSize, 31);
    const ExpectedFlash expected(bytes, 0, std::nullopt);
    const ProofPlan plan = planProof(expected, 0, kAll, kMiB, ProofOptions{true});
    FakeFlash flash(1 << 20);
    flash.place(bytes, 0);
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    const auto recorded = [&](FakeFlash& f) {
        return [&](uint64_t first, uint64_t last) {
            reads.emplace_back(first, last);
            return f.crc(first, last);
        };
    };
    const ProofResult right = runProof(plan, recorded(flash));
    ASSERT_TRUE(right.proven) << right.problem;
    ASSERT_EQ(reads.size(), plan.checks.size());
    size_t starts = 0;
    for (size_t i = 2; i < reads.size(); ++i) starts += reads[i].first != reads[i - 1].first;
    // A new chain every 16 ranges, and where a chain's own CRC would be 0 (1 time in 256).
    EXPECT_GE(starts, (plan.checks.size() - 2) / 16);
    EXPECT_LE(starts, (plan.checks.size() - 2) / 16 + 4);
    for (size_t i = 0; i < right.results.size(); ++i) {
        const CrcCheck& c = right.results[i].check;
        EXPECT_EQ(right.results[i].actual, flash.crc(c.first, c.last)) << i;  // each range's own CRC
    }

    // A chain that reads 0 may have timed out: its range is read on its own instead. A chip that
    // times out over anything longer than a range still proves a right bank, and no wrong one.
    const auto shortOnly = [&](FakeFlash& f) {
        return [&](uint64_t first, uint64_t last) -> uint8_t {
            return last - first >= kPageSize && last - first < kBankSize - 1 ? 0 : f.crc(first, last);
        };
    };
    EXPECT_TRUE(runProof(plan, shortOnly(flash)).proven);
    FakeFlash wrong = flash;
    wrong.bytes[0x1234] ^= 0x01;
    wrong.bytes[0x1234 + 127] ^= 0x01;  // the bank's CRC misses these two bits
    EXPECT_FALSE(runProof(plan, shortOnly(wrong)).proven);
    EXPECT_FALSE(runProof(plan, recorded(wrong)).proven);
}

}  // namespace Tolvar::job
