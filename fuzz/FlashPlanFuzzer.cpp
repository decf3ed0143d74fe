// The flash engine's plan and proof of an image in the flash, on fuzzed images, placements and
// flash contents around them.
//
// Input: ten header bytes, then the image bytes.
//   [0]     offset in banks        [1] flash size in banks (0: the whole address space)
//   [2]     bit 0 a 4-byte part; bit 1 the mode mark is part of the expectation (verify);
//           bit 2 the image is [3..5] bytes long, its bytes repeated (zero banks and the like);
//           bit 3 the image is two segments: its second half moves up by 1 + bits 4-5 banks,
//           and the banks between them hold what they held before

//   [3..5]  image length when bit 2 is set (little-endian, at most 4 banks)
//   [6..7]  mode mark address / 0x100 (0xFFFF: none), plus 0x10
//   [8]     byte the flash holds where the job has not written (bit 0 set: a pattern instead)
//   [9]     XOR applied to one byte of each proven bank, picked from the image bytes
//
// Checked: the plan covers the image page by page, in the banks it touches, and skips only
// pages of 0xFF; each bank's
// CRC and every CRC over a range agree with a byte-by-byte CRC of the expected bytes; against
// a flash that holds the expected bytes, every bank is proven (unless it is a run of zeros
// with nothing but zeros around it); and with any one byte of a bank changed, the bank is never
// proven: a job cannot report a flash as good when one byte differs. All of it also for the
// thorough proof, whose checks must besides split every page of the bank.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "isp/Crc8.h"
#include "job/JobError.h"
#include "job/Layout.h"
#include "job/Plan.h"
#include "job/Proof.h"

namespace {

using namespace Tolvar::job;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "layout: %s\n", what.c_str());
    std::abort();
}

/// Every byte the expectation gives for the banks the image touches, in one array.
struct Touched {
    explicit Touched(const ExpectedFlash& expected)
        : e(expected), base(bankFirst(expected.firstBank())),
          bytes((uint64_t{expected.lastBank()} - expected.firstBank() + 1) * kBankSize) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = e.byteAt(base + i);
    }
    bool contains(uint64_t first, uint64_t last) const {
        return first >= base && last < base + bytes.size() && first <= last;
    }
    /// A plain CRC-8 of the expected bytes over [first, last], inside the touched banks.
    uint8_t crc(uint64_t first, uint64_t last) const {
        return Tolvar::crc8(std::span<const uint8_t>(bytes).subspan(first - base, last - first + 1));
    }

    const ExpectedFlash& e;
    uint64_t base;
    std::vector<uint8_t> bytes;
};

/// The flash as a job leaves it: the expectation in settled banks, old contents elsewhere, and
/// at most one changed byte.
class FlashModel {
public:
    FlashModel(const Touched& touched, const Settlement& settled, uint8_t oldByte, bool oldPattern)
        : touched_(touched), settled_(settled), oldByte_(oldByte), oldPattern_(oldPattern),
          flash_(touched.bytes) {
        for (size_t i = 0; i < flash_.size(); ++i) {
            const auto bank = static_cast<uint32_t>((touched.base + i) / kBankSize);
            if (!settled.settled(bank) || !touched.e.touches(bank)) flash_[i] = old(touched.base + i);
        }
    }
    const Settlement& settlement() const { return settled_; }
    void change(uint64_t address, uint8_t mask) { flash_[address - touched_.base] ^= mask; }

    uint8_t at(uint64_t address) const {
        if (address >= touched_.base && address - touched_.base < flash_.size()) return flash_[address - touched_.base];
        return old(address);
    }
    uint8_t crc(uint64_t first, uint64_t last) const {
        uint8_t crc = 0;
        for (uint64_t a = first; a <= last; ++a) {
            if (a >= touched_.base && a - touched_.base < flash_.size()) {
                const uint64_t end = std::min(last + 1, touched_.base + flash_.size());
                crc = Tolvar::crc8(std::span<const uint8_t>(flash_).subspan(a - touched_.base, end - a), crc);
                a = end - 1;
            } else {
                crc = Tolvar::crc8Fill(old(a), 1, crc);
            }
        }
        return crc;
    }

private:
    uint8_t old(uint64_t address) const {
        return oldPattern_ ? static_cast<uint8_t>(address * 131 + (address >> 8) + oldByte_) : oldByte_;
    }

    const Touched& touched_;
    const Settlement& settled_;
    uint8_t oldByte_;
    bool oldPattern_;
    std::vector<uint8_t> flash_;
};

void checkPlan(const Touched& t, const FlashPlan& plan) {
    const ExpectedFlash& e = t.e;
    if (plan.banks.size() != e.banks().size()) fail("the plan has another number of banks");
    uint64_t covered = 0;
    for (const BankPlan& b : plan.banks) {
        uint64_t previous = 0;
        for (uint64_t page : b.pages) {
            if (page < previous || page % kPageSize != 0) fail("pages out of order or off a page boundary");
            previous = page + 1;
            bool data = false;
            for (uint64_t a = page; a < page + kPageSize && a < e.imageEnd(); ++a) data |= e.imageHasData(a);
            if (!data) fail("a page of 0xFF is sent");
        }
        covered += b.imageBytes;
        if (b.crc != t.crc(bankFirst(b.index), bankLast(b.index))) fail("a bank's planned CRC is wrong");
    }
    if (covered != e.imageSize()) fail("the plan does not cover the image");
}

/// Proves `bank` against the model; returns whether it was proven.
/// `unprovable` is set when the bank fails for want of any non-zero byte to anchor its CRC on.
bool prove(const Touched& t, uint32_t bank, const FlashModel& model, const Geometry& geometry,
           bool thorough, bool& unprovable) {
    ProofOptions options;
    options.thorough = thorough;
    const ProofPlan plan = planProof(t.e, bank, model.settlement(), geometry, options);
    if (thorough) {
        // The middle of every page is an end of a range that splits pages, or left to the anchor.
        for (uint64_t middle = bankFirst(bank) + kPageSize / 2; middle < bankLast(bank); middle += kPageSize) {
            const bool end = std::any_of(plan.checks.begin(), plan.checks.end(), [&](const CrcCheck& c) {
                return c.splitsPages && (c.first == middle || c.last + 1 == middle);
            });
            const bool anchored = std::find(plan.anchoredSplits.begin(), plan.anchoredSplits.end(), middle) !=
                                  plan.anchoredSplits.end();
            if (!end && !anchored) fail("a thorough proof leaves the middle of a page no range end");
        }
    }
    for (const CrcCheck& c : plan.checks) {
        if (c.expected == 0) fail("a check expects CRC 0, which a time-out also reads");
        // A check known beforehand may only cover banks whose contents the job has settled.
        for (uint64_t b = c.first / kBankSize; b <= c.last / kBankSize; ++b) {
            const auto index = static_cast<uint32_t>(b);
            if (!t.e.touches(index) || !model.settlement().settled(index)) fail("a check covers a bank the job has not settled");
        }
        if (c.expected != t.crc(c.first, c.last)) fail("a check expects a CRC the expected bytes do not have");
    }
    const ProofResult result = runProof(plan, [&](uint64_t first, uint64_t last) { return model.crc(first, last); });
    if (!result.proven && !unprovable) {
        unprovable = plan.checks.empty() && std::all_of(plan.anchors.begin(), plan.anchors.end(),
                                                        [&](uint64_t a) { return model.at(a) == 0; });
    }
    return result.proven;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A short input reads as if padded with zeros.
    std::vector<uint8_t> padded;
    if (size < 11) {
        padded.assign(data, data + size);
        padded.resize(11);
        data = padded.data();
        size = 11;
    }
    Geometry geometry;
    geometry.fourByte = data[2] & 1;
    const uint64_t space = Geometry::addressSpace(geometry.fourByte);
    geometry.flashSize = data[1] ? uint64_t{data[1]} * kBankSize : space;
    const uint64_t offset = uint64_t{data[0]} * kBankSize;
    const bool markInExpectation = data[2] & 2;
    const uint8_t* given = data + 10;
    const size_t givenSize = size - 10;
    size_t imageSize = givenSize;
    if (data[2] & 4) {
        imageSize = (data[3] | size_t{data[4]} << 8 | size_t{data[5]} << 16) % (4 * kBankSize) + 1;
    }
    std::vector<uint8_t> image(imageSize);
    for (size_t i = 0; i < imageSize; ++i) image[i] = given[i % givenSize];
    const unsigned markField = data[6] | unsigned{data[7]} << 8;
    std::optional<uint64_t> mark;
    if (markField != 0xFFFF) mark = uint64_t{markField} * 0x100 + 0x10;

    std::vector<ImageSegment> segments = {{offset, image}};
    if ((data[2] & 8) && image.size() > 1) {
        const uint64_t gap = (1 + ((data[2] >> 4) & 3)) * kBankSize;
        const auto half = static_cast<ptrdiff_t>(image.size() / 2);
        segments = {{offset, {image.begin(), image.begin() + half}},
                    {offset + static_cast<uint64_t>(half) + gap, {image.begin() + half, image.end()}}};
    }
    try {
        checkPlacement("image.bin", image.size(), offset, geometry, data[1] != 0);
        checkSegmentPlacement("image.bin", segments, geometry, data[1] != 0);
        if (mark) checkModeMarkPlacement(*mark, geometry);
    } catch (const JobError& f) {
        if (f.outcome() != Outcome::BadInput) fail("placement failed with another outcome");
        return 0;  // a job refuses this before it reads the image
    }
    const ExpectedFlash e(segments, markInExpectation ? mark : std::nullopt);
    FlashPlan plan;
    try {
        plan = planFlash(ExpectedFlash(segments, std::nullopt), markInExpectation ? std::nullopt : mark);
    } catch (const JobError& f) {
        if (f.outcome() != Outcome::BadInput) fail("planning failed with another outcome");
        return 0;
    }
    const Touched touched(e);
    if (!markInExpectation) checkPlan(touched, plan);

    // Ranges within the touched banks, as the proofs ask for them.
    for (size_t i = 0; i + 4 <= givenSize && i < 64; i += 4) {
        const uint64_t span = (uint64_t{e.lastBank()} - e.firstBank() + 1) * kBankSize;
        uint64_t first = bankFirst(e.firstBank()) + (given[i] | uint64_t{given[i + 1]} << 8) * 97 % span;
        uint64_t last = bankFirst(e.firstBank()) + (given[i + 2] | uint64_t{given[i + 3]} << 8) * 89 % span;
        if (first > last) std::swap(first, last);
        if (e.crc(first, last) != touched.crc(first, last)) fail("the CRC of a range is wrong");
    }

    const uint8_t oldByte = data[8];
    const uint8_t change = data[9];
    for (const uint32_t bank : e.banks()) {
        // As flash proves each bank right after writing it, and as verify proves them all.
        for (const bool all : {false, true}) {
            // The thorough proof comes once every bank is written (the final pass), and in verify.
            for (const bool thorough : {false, true}) {
                if (thorough && !all) continue;
                // Every bank up to this one written and proven, or all of them.
                Settlement settled = all ? Settlement::all() : Settlement::none(e.banks());
                if (!all) {
                    for (const uint32_t b : e.banks()) {
                        if (b <= bank) settled.settle(b);
                    }
                }
                FlashModel model(touched, settled, static_cast<uint8_t>(oldByte & 0xFE), (oldByte & 1) != 0);
                bool unprovable = false;
                if (!prove(touched, bank, model, geometry, thorough, unprovable) && !unprovable) {
                    fail("bank " + std::to_string(bank) + " holds the expected bytes but is not proven");
                }
                if (change == 0) continue;
                const uint64_t changed =
                    bankFirst(bank) + (given[0] | uint64_t{given[givenSize - 1]} << 8) % kBankSize;
                model.change(changed, change);
                if (prove(touched, bank, model, geometry, thorough, unprovable)) {
                    fail("bank " + std::to_string(bank) + " is proven although its byte at " +
                         std::to_string(changed) + " differs");
                }
            }
        }
    }
    return 0;
}
