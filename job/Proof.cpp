#include "job/Proof.h"

#include <algorithm>
#include <array>

#include "job/Text.h"
#include "isp/Crc8.h"

namespace Tolvar::job {

static_assert(crc8Fill(0xFF, kBlankPart) == kErasedPartCrc);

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

/// The nearest byte before the bank that is known (in a touched, settled bank, reached through
/// touched, settled banks of zeros) and non-zero; `edge` receives the lowest address of the
/// known zeros before the bank when there is none.
std::optional<uint64_t> knownNonZeroBefore(const ExpectedFlash& expected, uint32_t bank,
                                           const Settlement& settled, uint64_t& edge) {
    // The walk back stops at the first bank that is not touched or not settled.
    uint32_t limit = expected.runFirst(bank);
    if (auto u = settled.unsettledBelow(bank); u && *u + 1 > limit) limit = *u + 1;
    if (bank <= limit) {
        edge = bankFirst(bank);
        return std::nullopt;
    }
    if (auto b = expected.nonZeroBankBelow(bank); b && *b >= limit) return expected.lastNonZero(*b);
    edge = bankFirst(limit);
    return std::nullopt;
}

std::optional<uint64_t> knownNonZeroAfter(const ExpectedFlash& expected, uint32_t bank,
                                          const Settlement& settled, const Geometry& geometry,
                                          uint64_t& edge) {
    uint64_t limit = std::min<uint64_t>(expected.runLast(bank), geometry.bankCount() - 1);
    if (auto u = settled.unsettledAbove(bank); u && *u - 1 < limit) limit = *u - 1;
    if (bank >= limit) {
        edge = bankLast(bank);
        return std::nullopt;
    }
    if (auto b = expected.nonZeroBankAbove(bank); b && *b <= limit) return expected.firstNonZero(*b);
    edge = bankLast(static_cast<uint32_t>(limit));
    return std::nullopt;
}

/// The check from the range end `edge` (a check ends just before it, or starts at it) to the
/// non-zero byte `value` at `at`, over nothing but zeros in between.
CrcCheck reaching(uint64_t edge, uint64_t at, uint8_t value) {
    if (at < edge) {
        // The byte, then zeros: zeros keep a non-zero CRC non-zero.
        return {at, edge - 1, crc8Fill(0x00, edge - 1 - at, crcOfByte(value))};
    }
    // Zeros keep the CRC at 0, then the byte.
    return {edge, at, crcOfByte(value)};
}

/// The check of a bank of zeros that reaches the non-zero byte `value` at `at`, outside the run.
CrcCheck reachingCheck(uint32_t bank, uint64_t at, uint8_t value) {
    return reaching(at < bankFirst(bank) ? bankLast(bank) + 1 : bankFirst(bank), at, value);
}

/// Whether the bank must hold nothing but 0xFF.
bool erasedBank(const ExpectedFlash& expected, uint32_t bank) {
    if (expected.bankCrc(bank) != kErasedBankCrc) return false;
    for (uint64_t at = bankFirst(bank); at <= bankLast(bank); ++at) {
        if (expected.byteAt(at) != kErased) return false;
    }
    return true;
}

CrcCheck splitting(CrcCheck check) {
    check.splitsPages = true;
    return check;
}

/// The splitting checks of a bank of nothing but 0x00: each reaches from the middle of a page to
/// the nearest known non-zero byte, which gives it a non-zero CRC: before the middle, a non-zero
/// byte then zeros; after it, zeros then a non-zero byte. Together with the bank's own check,
/// which reaches a non-zero byte too, they see what ranges from one middle to the next would.
/// With nothing known around the bank, the middles are left to the run-time anchor.
void addZeroBankSplits(const ExpectedFlash& expected, uint32_t bank, const Settlement& settled,
                       const Geometry& geometry, ProofPlan& plan) {
    uint64_t edge = 0;
    const std::optional<uint64_t> back = knownNonZeroBefore(expected, bank, settled, edge);
    const std::optional<uint64_t> ahead = knownNonZeroAfter(expected, bank, settled, geometry, edge);
    for (uint64_t page = bankFirst(bank); page < bankLast(bank); page += kPageSize) {
        const uint64_t middle = page + kPageSize / 2;
        if (!back && !ahead) {
            plan.anchoredSplits.push_back(middle);
            continue;
        }
        // The shorter reach: a long range takes the chip longer to checksum.
        const bool useBack = back && (!ahead || middle - *back <= *ahead - middle);
        const uint64_t at = useBack ? *back : *ahead;
        plan.checks.push_back(splitting(reaching(middle, at, expected.byteAt(at))));
    }
}

/// The checks of a thorough proof: ranges that tile the bank, every byte in one of them and
/// every page's middle a range end: the first 128 bytes, then 256 bytes from the middle of each
/// page to the middle of the next, then the last 128 bytes. An error that reaches into two of
/// them is then seen by two independent checks, and a page-sized error always does.
///
/// A range whose CRC is 0 proves nothing. One that holds a non-zero byte is split in two at the
/// first byte after which the CRC of what came before is non-zero, so both parts are. One of
/// nothing but 0x00 is checked together with the nearest range beside it in the bank: a range
/// of zeros then that range's bytes has that range's CRC, and that range's bytes then zeros a
/// CRC that zeros never bring back to 0. Given the checks beside it, such a check sees exactly
/// what the range of zeros alone would.
void addSplittingChecks(const ExpectedFlash& expected, uint32_t bank, const Settlement& settled,
                        const Geometry& geometry, ProofPlan& plan) {
    if (expected.bankAllZero(bank)) {
        addZeroBankSplits(expected, bank, settled, geometry, plan);
        return;
    }
    const uint64_t first = bankFirst(bank);
    constexpr uint64_t kHalf = kPageSize / 2;
    std::vector<uint8_t> bytes(kBankSize);
    for (uint64_t i = 0; i < kBankSize; ++i) bytes[i] = expected.byteAt(first + i);
    auto crcOf = [&](uint64_t from, uint64_t to) {
        return crc8(std::span<const uint8_t>(bytes).subspan(from - first, to - from + 1));
    };
    // The tiles in order, each a check with a non-zero CRC or, for a run of zeros, one with 0.
    std::vector<CrcCheck> tiles;
    for (uint64_t from = first; from <= bankLast(bank);) {
        const uint64_t to = from == first ? first + kHalf - 1 : std::min(from + kPageSize - 1, bankLast(bank));
        if (const uint8_t crc = crcOf(from, to); crc != 0) {
            tiles.push_back(splitting({from, to, crc}));
        } else if (std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from - first),
                               bytes.begin() + static_cast<ptrdiff_t>(to - first + 1),
                               [](uint8_t b) { return b == 0; })) {
            tiles.push_back(splitting({from, to, 0}));
        } else {
            uint8_t prefix = 0;
            uint64_t at = from;
            for (; at < to; ++at) {
                prefix = crc8Fill(bytes[at - first], 1, prefix);
                if (prefix != 0) break;
            }
            tiles.push_back(splitting({from, at, prefix}));
            tiles.push_back(splitting({at + 1, to, crcOf(at + 1, to)}));
        }
        from = to + 1;
    }
    for (size_t i = 0; i < tiles.size(); ++i) {
        if (tiles[i].expected != 0) {
            plan.checks.push_back(tiles[i]);
            continue;
        }
        // Some tile of the bank holds a non-zero byte, so one side has a check.
        size_t before = i, after = i;
        while (before > 0 && tiles[before].expected == 0) --before;
        while (after + 1 < tiles.size() && tiles[after].expected == 0) ++after;
        const bool hasBefore = tiles[before].expected != 0;
        const bool hasAfter = tiles[after].expected != 0;
        const bool useBefore =
            hasBefore && (!hasAfter || tiles[i].first - tiles[before].last <= tiles[after].first - tiles[i].last);
        const CrcCheck joined = useBefore ? CrcCheck{tiles[before].first, tiles[i].last, 0}
                                          : CrcCheck{tiles[i].first, tiles[after].last, 0};
        plan.checks.push_back(splitting({joined.first, joined.last, crcOf(joined.first, joined.last)}));
    }
}

}  // namespace

namespace {

/// The checks of the bank as a whole.
void addBankChecks(const ExpectedFlash& expected, uint32_t bank, const Settlement& settled,
                   const Geometry& geometry, ProofPlan& plan) {
    const uint8_t whole = expected.bankCrc(bank);
    if (whole != 0) {
        plan.checks.push_back({bankFirst(bank), bankLast(bank), whole});
        return;
    }
    if (!expected.bankAllZero(bank)) {
        splitCheck(expected, bank, plan.checks);  // always succeeds: some byte is non-zero
        return;
    }
    uint64_t runFirst = 0, runLast = 0;
    if (auto before = knownNonZeroBefore(expected, bank, settled, runFirst)) {
        plan.checks.push_back(reachingCheck(bank, *before, expected.byteAt(*before)));
        return;
    }
    if (auto after = knownNonZeroAfter(expected, bank, settled, geometry, runLast)) {
        plan.checks.push_back(reachingCheck(bank, *after, expected.byteAt(*after)));
        return;
    }
    plan.zeroRunFirst = runFirst;
    plan.zeroRunLast = runLast;
    // The run ends at banks that are not settled: one the job leaves alone holds what it holds;
    // one it is still to write holds old bytes, 0x00 as likely as any, and one written but not
    // proven must hold 0x00 there.
    auto pending = [&](uint64_t at) {
        const auto b = static_cast<uint32_t>(at / kBankSize);
        return b != bank && expected.touches(b) && !settled.settled(b);
    };
    if (runFirst > 0 && !pending(runFirst - 1)) plan.anchors.push_back(runFirst - 1);
    if (runLast + 1 < geometry.flashSize) {
        if (pending(runLast + 1)) plan.waitsFor = static_cast<uint32_t>((runLast + 1) / kBankSize);
        else plan.anchors.push_back(runLast + 1);
    }
}

}  // namespace

Settlement Settlement::none(uint32_t first, uint32_t last) {
    Settlement s;
    for (uint64_t b = first; b <= last; ++b) s.unsettled_.insert(s.unsettled_.end(), static_cast<uint32_t>(b));
    return s;
}

Settlement Settlement::none(const std::vector<uint32_t>& banks) {
    Settlement s;
    s.unsettled_.insert(banks.begin(), banks.end());
    return s;
}

std::optional<uint32_t> Settlement::unsettledBelow(uint32_t bank) const {
    auto it = unsettled_.lower_bound(bank);
    if (it == unsettled_.begin()) return std::nullopt;
    return *std::prev(it);
}

std::optional<uint32_t> Settlement::unsettledAbove(uint32_t bank) const {
    auto it = unsettled_.upper_bound(bank);
    if (it == unsettled_.end()) return std::nullopt;
    return *it;
}

ProofPlan planProof(const ExpectedFlash& expected, uint32_t bank, const Settlement& settled,
                    const Geometry& geometry, const ProofOptions& options) {
    ProofPlan plan;
    plan.bank = bank;
    addBankChecks(expected, bank, settled, geometry, plan);
    if (options.thorough && !plan.waitsFor) {
        addSplittingChecks(expected, bank, settled, geometry, plan);
    } else if (erasedBank(expected, bank)) {
        // Old data that was never erased reads the erased bank's CRC 1 time in 256; its first
        // 32 KiB but one byte too only about 1 time in 65,536.
        CrcCheck part{bankFirst(bank), bankFirst(bank) + kBlankPart - 1, kErasedPartCrc};
        part.blankPart = true;
        plan.checks.push_back(part);
    }
    return plan;
}

namespace {

/// Reads the CRCs of checks one after the other. Of checks that follow each other without a gap
/// (the ranges that tile a bank), each but the first of a chain is read as the CRC of the chain
/// up to its end, which shares the chain's start address, so the chip is told only the new end:
/// CRC-8 is linear, so the CRC of a range B after a range A is the CRC of A and B together XOR
/// the CRC of A carried through as many zero bytes as B has. That tells B's own CRC exactly.
/// A chain's CRC of 0 could be a time-out, so where the chain would expect or read 0 the range
/// is read on its own and starts a chain.
class ChainedReader {
public:
    explicit ChainedReader(const CrcReader& read) : read_(read) {}

    uint8_t operator()(const CrcCheck& c) {
        if (length_ > 0 && length_ < kChainRanges && c.first == last_ + 1) {
            const auto carried = [&](uint8_t crc) { return crc8Fill(0x00, c.last - c.first + 1, crc); };
            const uint8_t expected = static_cast<uint8_t>(c.expected ^ carried(expectedCrc_));
            if (expected != 0) {
                const uint8_t whole = read_(first_, c.last);
                if (whole != 0) {
                    const auto own = static_cast<uint8_t>(whole ^ carried(crc_));
                    extend(c, whole, expected);
                    return own;
                }
            }
        }
        const uint8_t own = read_(c.first, c.last);
        first_ = c.first;
        length_ = 0;
        extend(c, own, c.expected);
        return own;
    }

private:
    // A chain of 16 ranges of 256 bytes is 4 KiB, which the chip checksums within a call.
    static constexpr size_t kChainRanges = 16;

    void extend(const CrcCheck& c, uint8_t crc, uint8_t expected) {
        last_ = c.last;
        crc_ = crc;
        expectedCrc_ = expected;
        ++length_;
    }

    const CrcReader& read_;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
    uint8_t crc_ = 0;          // what the chip read over the chain
    uint8_t expectedCrc_ = 0;  // what the chain must read
    size_t length_ = 0;
};

}  // namespace

ProofResult runProof(const ProofPlan& plan, const CrcReader& readCrc) {
    ProofResult result;
    ChainedReader chained(readCrc);
    auto check = [&](const CrcCheck& c) {
        result.results.push_back({c, chained(c)});
        if (result.results.back().passed()) return true;
        result.problem = "CRC " + hex(result.results.back().actual, 2) + " over " + address(c.first) +
                         "-" + address(c.last) + ", expected " + hex(c.expected, 2);
        return false;
    };
    for (const CrcCheck& c : plan.checks) {
        if (!check(c)) return result;
    }
    if (plan.anchors.empty() && !plan.waitsFor) {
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
        const uint8_t value = byteOfCrc(crc);
        if (!check(reachingCheck(plan.bank, anchor, value))) return result;
        for (uint64_t middle : plan.anchoredSplits) {
            if (!check(splitting(reaching(middle, anchor, value)))) return result;
        }
        result.proven = true;
        return result;
    }
    if (plan.waitsFor) {
        result.waitingFor = plan.waitsFor;
        result.problem = "it must hold only 0x00 bytes, and nothing before its run of zeros tells them "
                         "from a time-out, so it is proven once bank " + std::to_string(*plan.waitsFor) +
                         " is written";
        return result;
    }
    result.problem = "it must hold only 0x00 bytes, and the bytes next to its run of zeros read "
                     "0x00 as well, so its CRC cannot be told from a time-out";
    return result;
}

size_t splittingChecksPassed(const ProofResult& result) {
    return static_cast<size_t>(std::count_if(result.results.begin(), result.results.end(),
                                             [](const CheckResult& r) { return r.check.splitsPages && r.passed(); }));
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

}  // namespace Tolvar::job
