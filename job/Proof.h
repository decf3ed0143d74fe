#pragma once

// Proving what a bank holds with the chip's CRC-8.
//
// ReadCRC answers 0 when it times out, so a range whose expected CRC is 0 proves nothing: every
// check the tool accepts expects a non-zero CRC. A bank whose own CRC is non-zero is proven by
// one check over the bank. A bank whose CRC is 0 but which holds some non-zero byte is split in
// two ranges whose CRCs are both non-zero (with a total of 0, a prefix CRC is non-zero exactly
// when the matching suffix CRC is). A bank of nothing but 0x00 has CRC 0 over every range inside
// it, so its check reaches one non-zero byte beyond it: the nearest one in the banks already
// settled, or else a byte just past the run of zeros, whose value the chip's own CRC of that
// single byte reveals at run time. A byte in a bank that the job is still to write tells
// nothing (it is about to change), so such a bank waits until the bank past its zeros is written.
//
// CRC-8 is linear, and x is invertible modulo its polynomial, so every range that holds an
// error whole gives the same verdict on it as the bank's CRC: an error the polynomial divides
// (about 1 in 256 of all errors over more than a byte) passes them all. Only a range that ends
// inside the error sees part of it apart from the rest. A thorough proof adds ranges that tile
// the bank, so that every byte lies in exactly one of them and every page's middle is a range
// end: the first 128 bytes, then 256 bytes from the middle of each page to the middle of the
// next, then the last 128 bytes. An error that reaches into two of them (a lost or damaged
// 256-byte burst, a page programmed at the wrong address, two damaged bytes anywhere in the bank
// but within one range) is then seen by two independent checks and passes only when both parts
// of it are divisible, about 1 in 65,536; only an error within one range is seen by one check.
//
// A bank that must hold nothing but 0xFF is also proven by the CRC of its first 32 KiB but one
// byte: old data that was never erased reads the erased bank's CRC 1 time in 256, and that range
// as well about 1 time in 65,536 (a range of whole pages would pass data that repeats every page
// whenever the bank does).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "job/Layout.h"

namespace Tolvar::job {

/// One ReadCRC over the inclusive range [first, last] that must read `expected` (never 0).
struct CrcCheck {
    uint64_t first = 0;
    uint64_t last = 0;
    uint8_t expected = 0;
    /// One of the ranges of a thorough proof that split the bank's pages, not a check of the
    /// bank as a whole.
    bool splitsPages = false;
    /// The first 32 KiB but one byte of a bank that must read erased.
    bool blankPart = false;
};

struct ProofPlan {
    uint32_t bank = 0;
    /// Checks known before the chip is asked anything: those of the bank, then those that
    /// split its pages.
    std::vector<CrcCheck> checks;
    /// For a bank of zeros with no non-zero byte known around it: the bytes just before and
    /// just after its run of zeros, tried in this order at run time.
    std::vector<uint64_t> anchors;
    /// With anchors and a thorough proof: the middles of the bank's pages, from each of which
    /// one more check reaches the anchor (a bank of zeros with nothing known around it).
    std::vector<uint64_t> anchoredSplits;
    uint64_t zeroRunFirst = 0;
    uint64_t zeroRunLast = 0;
    /// A bank of zeros whose only byte to anchor on past its run lies in this bank, which the
    /// job writes later: if no anchor before the run serves, the proof waits for that bank.
    std::optional<uint32_t> waitsFor;
};

/// Which touched banks hold what `ExpectedFlash` says: written and proven, or the one being
/// proven. A touched bank that is not settled is still to be written, or written and waiting for
/// its proof: what it holds is no anchor for another bank's proof. Banks outside the image are
/// neither: a proof reads what they hold at run time.
class Settlement {
public:
    /// Every touched bank settled: a verify, or the proofs after the last write.
    static Settlement all() { return Settlement(); }
    /// The banks `first` to `last`, none of them settled yet: a job settles them as it proves
    /// them.
    static Settlement none(uint32_t first, uint32_t last);
    /// The same for `banks`, the touched banks of an image whose segments leave banks between
    /// them alone.
    static Settlement none(const std::vector<uint32_t>& banks);

    bool settled(uint32_t bank) const { return !unsettled_.count(bank); }
    void settle(uint32_t bank) { unsettled_.erase(bank); }
    void unsettle(uint32_t bank) { unsettled_.insert(bank); }
    /// The nearest bank below (above) `bank` that is not settled.
    std::optional<uint32_t> unsettledBelow(uint32_t bank) const;
    std::optional<uint32_t> unsettledAbove(uint32_t bank) const;

private:
    std::set<uint32_t> unsettled_;
};

struct ProofOptions {
    /// Adds the ranges that split every page of the bank.
    bool thorough = false;
};

/// The second range that proves a bank blank: its first 32 KiB but one byte. The erased bank's
/// CRC alone passes old data 1 time in 256, and data that repeats every page or every 2^k bytes
/// (a fill, a test pattern) 1 time in 128; a range of a whole number of such periods, such as
/// the bank's first half, then passes it with the bank every time. No such period fits this
/// range whole (its length is odd), so old data passes both about 1 time in 65,536, data that
/// repeats 1 time in 32,768, and a fill of one byte never.
inline constexpr uint64_t kBlankPart = 0x7FFF;
/// The CRC of that range when it is blank.
inline constexpr uint8_t kErasedPartCrc = 0xF3;

/// The checks per bank that a thorough proof adds: the ranges that tile the bank, 128 bytes at
/// either end and 255 of 256 bytes between (one more where a range whose CRC is 0 is split).
inline constexpr uint32_t kSplittingChecks = 257;

/// The checks that prove `bank`, itself settled (it is the bank being proven) whatever
/// `settled` says of it.
ProofPlan planProof(const ExpectedFlash& expected, uint32_t bank, const Settlement& settled,
                    const Geometry& geometry, const ProofOptions& options = {});

/// The chip's CRC of the inclusive range; 0 when the chip timed out (or the CRC is 0).
using CrcReader = std::function<uint8_t(uint64_t first, uint64_t last)>;

struct CheckResult {
    CrcCheck check;
    uint8_t actual = 0;
    bool anchor = false;  // the read of an anchor byte, not itself a check of the bank
    bool passed() const { return !anchor && actual == check.expected; }
};

struct ProofResult {
    bool proven = false;
    /// Not proven yet, and not wrong either: this bank (the plan's `waitsFor`) must be written
    /// and proven first.
    std::optional<uint32_t> waitingFor;
    std::vector<CheckResult> results;  // in the order made; the failing one last
    std::string problem;               // why it is not proven
    /// Whether the check that failed is one that splits pages: the bank's own CRC read right.
    bool failedSplittingPages() const {
        return !proven && !results.empty() && results.back().check.splitsPages;
    }
};

ProofResult runProof(const ProofPlan& plan, const CrcReader& readCrc);

/// How many of the checks that split pages read right.
size_t splittingChecksPassed(const ProofResult& result);

/// The banks from `first` to `last` in runs of at most `maxBanks` whole banks, each with the CRC
/// that one ReadCRC over the run reads when none of its banks changed. A run whose CRC is 0
/// proves nothing (a time-out reads 0 too) and keeps `expected` 0: its banks need proofs of
/// their own.
std::vector<CrcCheck> bankRuns(const ExpectedFlash& expected, uint32_t first, uint32_t last, uint32_t maxBanks);

}  // namespace Tolvar::job
