#include "cli/BankProof.h"

#include <algorithm>
#include <array>

#include "cli/Numbers.h"
#include "isp/Crc8.h"

namespace Tolvar::cli {

namespace {

uint8_t crcOfByte(uint8_t value) { return crc8Fill(value, 1); }

/// The byte whose CRC-8 is `crc`: the table is a permutation, so there is exactly one.
uint8_t byteOfCrc(uint8_t crc) {
    static const std::array<uint8_t, 256> inverse = [] {
        std::array<uint8_t, 256> table{};
        for (unsigned b = 0; b < 256; ++b) table[crcOfByte(static_cast<uint8_t>(b))] = static_cast<uint8_t>(b);
        return table;
    }();
    return inverse[crc];
}

/// Splits a bank whose CRC is 0 at the first page boundary (else the first byte) after which
/// the CRC of what came before is non-zero.
bool splitCheck(const ExpectedFlash& expected, uint32_t bank, std::vector<CrcCheck>& checks) {
    const uint64_t first = bankFirst(bank);
    const uint64_t last = bankLast(bank);
    auto split = [&](uint64_t at, uint8_t prefix) {
        checks.push_back({first, at - 1, prefix});
        checks.push_back({at, last, expected.crc(at, last)});
        return true;
    };
    uint8_t crc = 0;
    for (uint64_t page = first; page < last; page += kPageSize) {
        crc = expected.crc(page, page + kPageSize - 1, crc);
        if (crc != 0 && page + kPageSize <= last) return split(page + kPageSize, crc);
    }
    crc = 0;
    for (uint64_t at = first; at < last; ++at) {
        crc = expected.crc(at, at, crc);
        if (crc != 0) return split(at + 1, crc);
    }
    return false;
}

/// The nearest byte before `from` that is known (in a settled bank, through settled banks
/// only) and non-zero; `edge` receives the lowest address of the known zeros when there is none.
std::optional<uint64_t> knownNonZeroBefore(const ExpectedFlash& expected, uint32_t bank,
                                           const SettledBanks& settled, uint64_t& edge) {
    edge = bankFirst(bank);
    for (uint32_t b = bank; b-- > 0;) {
        if (!expected.touches(b) || !settled(b)) break;
        if (!expected.bankAllZero(b)) {
            for (uint64_t at = bankLast(b);; --at) {
                if (expected.byteAt(at) != 0) return at;
            }
        }
        edge = bankFirst(b);
    }
    return std::nullopt;
}

std::optional<uint64_t> knownNonZeroAfter(const ExpectedFlash& expected, uint32_t bank,
                                          const SettledBanks& settled, const Geometry& geometry,
                                          uint64_t& edge) {
    edge = bankLast(bank);
    for (uint64_t b = uint64_t{bank} + 1; b < geometry.bankCount(); ++b) {
        const auto index = static_cast<uint32_t>(b);
        if (!expected.touches(index) || !settled(index)) break;
        if (!expected.bankAllZero(index)) {
            for (uint64_t at = bankFirst(index);; ++at) {
                if (expected.byteAt(at) != 0) return at;
            }
        }
        edge = bankLast(index);
    }
    return std::nullopt;
}

/// The check of a bank of zeros that reaches the non-zero byte `value` at `at`, outside the run.
CrcCheck reachingCheck(uint32_t bank, uint64_t at, uint8_t value) {
    if (at < bankFirst(bank)) {
        // The byte, then zeros up to the end of the bank: zeros keep a non-zero CRC non-zero.
        return {at, bankLast(bank), crc8Fill(0x00, bankLast(bank) - at, crcOfByte(value))};
    }
    // Zeros from the start of the bank keep the CRC at 0, then the byte.
    return {bankFirst(bank), at, crcOfByte(value)};
}

}  // namespace

ProofPlan planProof(const ExpectedFlash& expected, uint32_t bank, const SettledBanks& settled,
                    const Geometry& geometry) {
    ProofPlan plan;
    plan.bank = bank;
    const uint8_t whole = expected.crc(bankFirst(bank), bankLast(bank));
    if (whole != 0) {
        plan.checks.push_back({bankFirst(bank), bankLast(bank), whole});
        return plan;
    }
    if (!expected.bankAllZero(bank)) {
        splitCheck(expected, bank, plan.checks);  // always succeeds: some byte is non-zero
        return plan;
    }
    uint64_t runFirst = 0, runLast = 0;
    if (auto before = knownNonZeroBefore(expected, bank, settled, runFirst)) {
        plan.checks.push_back(reachingCheck(bank, *before, expected.byteAt(*before)));
        return plan;
    }
    if (auto after = knownNonZeroAfter(expected, bank, settled, geometry, runLast)) {
        plan.checks.push_back(reachingCheck(bank, *after, expected.byteAt(*after)));
        return plan;
    }
    plan.zeroRunFirst = runFirst;
    plan.zeroRunLast = runLast;
    if (runFirst > 0) plan.anchors.push_back(runFirst - 1);
    if (runLast + 1 < geometry.flashSize) plan.anchors.push_back(runLast + 1);
    return plan;
}

ProofResult runProof(const ProofPlan& plan, const CrcReader& readCrc) {
    ProofResult result;
    auto check = [&](const CrcCheck& c) {
        result.results.push_back({c, readCrc(c.first, c.last)});
        if (result.results.back().passed()) return true;
        result.problem = "CRC " + hex(result.results.back().actual, 2) + " over " + address(c.first) +
                         "-" + address(c.last) + ", expected " + hex(c.expected, 2);
        return false;
    };
    for (const CrcCheck& c : plan.checks) {
        if (!check(c)) return result;
    }
    if (plan.anchors.empty()) {
        result.proven = !plan.checks.empty();
        if (!result.proven) {
            result.problem = "the bank and the whole flash around it must hold only 0x00 bytes, "
                             "whose CRC cannot be told from a time-out";
        }
        return result;
    }
    for (uint64_t anchor : plan.anchors) {
        const uint8_t crc = readCrc(anchor, anchor);
        result.results.push_back({{anchor, anchor, crc}, crc, true});
        if (crc == 0) continue;  // a 0x00 byte, or a time-out: no use either way
        result.proven = check(reachingCheck(plan.bank, anchor, byteOfCrc(crc)));
        return result;
    }
    result.problem = "it must hold only 0x00 bytes, and the bytes next to its run of zeros read "
                     "0x00 as well, so its CRC cannot be told from a time-out";
    return result;
}

std::vector<CrcCheck> bankRuns(const ExpectedFlash& expected, uint32_t first, uint32_t last, uint32_t maxBanks) {
    std::vector<CrcCheck> runs;
    for (uint64_t bank = first; bank <= last; bank += maxBanks) {
        const auto runLast = static_cast<uint32_t>(std::min<uint64_t>(last, bank + maxBanks - 1));
        const uint64_t from = bankFirst(static_cast<uint32_t>(bank));
        runs.push_back({from, bankLast(runLast), expected.crc(from, bankLast(runLast))});
    }
    return runs;
}

}  // namespace Tolvar::cli
