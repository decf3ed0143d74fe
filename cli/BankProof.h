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
// single byte reveals at run time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/FlashLayout.h"

namespace Tolvar::cli {

/// One ReadCRC over the inclusive range [first, last] that must read `expected` (never 0).
struct CrcCheck {
    uint64_t first = 0;
    uint64_t last = 0;
    uint8_t expected = 0;
};

struct ProofPlan {
    uint32_t bank = 0;
    /// Checks known before the chip is asked anything.
    std::vector<CrcCheck> checks;
    /// For a bank of zeros with no non-zero byte known around it: the bytes just before and
    /// just after its run of zeros, tried in this order at run time.
    std::vector<uint64_t> anchors;
    uint64_t zeroRunFirst = 0;
    uint64_t zeroRunLast = 0;
};

/// Which banks hold what `ExpectedFlash` says (written and proven, or about to be proven); the
/// bank being proven always counts as settled.
using SettledBanks = std::function<bool(uint32_t bank)>;

ProofPlan planProof(const ExpectedFlash& expected, uint32_t bank, const SettledBanks& settled,
                    const Geometry& geometry);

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
    std::vector<CheckResult> results;  // in the order made; the failing one last
    std::string problem;               // why it is not proven
};

ProofResult runProof(const ProofPlan& plan, const CrcReader& readCrc);

/// The banks from `first` to `last` in runs of at most `maxBanks` whole banks, each with the CRC
/// that one ReadCRC over the run reads when none of its banks changed. A run whose CRC is 0
/// proves nothing (a time-out reads 0 too) and keeps `expected` 0: its banks need proofs of
/// their own.
std::vector<CrcCheck> bankRuns(const ExpectedFlash& expected, uint32_t first, uint32_t last, uint32_t maxBanks);

}  // namespace Tolvar::cli
