#pragma once

// A chip for the flash engine's tests: a flash in memory with NOR semantics behind the ChipPort
// interface, with faults scripted per bank and per step, and a log of every request.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "isp/Crc8.h"
#include "job/ChipPort.h"
#include "job/Layout.h"
#include "job/Proof.h"
#include "job/Text.h"

namespace Tolvar::job::test {

class ScriptedPort final : public ChipPort {
public:
    /// A part that holds old data (a pattern no bank of which reads blank), or a new, blank one.
    explicit ScriptedPort(uint64_t partSize, bool blank = false) : flash(partSize, kErased), partSize_(partSize) {
        if (blank) return;
        for (uint64_t i = 0; i < partSize; ++i) flash[i] = static_cast<uint8_t>(i * 151 + (i >> 9) + 3);
    }

    // --- The chip --------------------------------------------------------------------------
    std::vector<uint8_t> flash;
    /// Pages of these banks come out damaged (one byte changed, another one each attempt) for
    /// this many more attempts.
    std::map<uint32_t, int> damagedAttempts;
    /// A byte of these banks never programs right (a worn cell): the same damage every time.
    std::set<uint32_t> wornBanks;
    /// Writes to these banks are dropped silently (write protection).
    std::set<uint32_t> refusingBanks;
    /// Writes to these banks are refused until the chip has been prepared this many times (a lost
    /// write in its preparation left the protection on).
    std::map<uint32_t, int> protectedUntilPrepared;
    /// Erases of these banks do not finish.
    std::set<uint32_t> failingErases;
    /// The hub disappears at the first request of this kind ("prepare", "erase", "program",
    /// "crc", "mark", "protect", "reset").
    std::optional<std::string> goneAt;
    /// The CRC of these ranges reads wrong this many more times.
    std::map<std::pair<uint64_t, uint64_t>, int> misreads;
    /// Programs with the lean sequence lose every page but the first of a run (a chip that
    /// forgets its program set-up), until useSeedPageWrites().
    bool forgetsProgramSetup = false;
    /// A stop request arrives after this many pages.
    std::optional<uint64_t> stopAfterPages;
    bool protectionConfirmed = false;

    // --- What happened ---------------------------------------------------------------------
    std::vector<std::string> log;  ///< "prepare", "erase 3", "program 0x030000 x2", "crc ..."
    uint64_t pagesProgrammed = 0;
    int prepares = 0;
    bool gone = false;
    bool seedWrites = false;

    /// The log without the CRC reads.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        std::copy_if(log.begin(), log.end(), std::back_inserter(out),
                     [](const std::string& line) { return line.rfind("crc", 0) != 0; });
        return out;
    }
    void place(const std::vector<uint8_t>& bytes, uint64_t at) { std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<ptrdiff_t>(at)); }

    PrepareResult prepare(const ChipSetup& setup) override {
        log.push_back(setup.unprotect ? "prepare" : "prepare (protection kept)");
        ++prepares;
        if (vanishes("prepare")) return {Outcome::NoDevice, Step::EnterIsp, "the hub is gone"};
        return {};
    }
    PortResult eraseBank(uint32_t bank) override {
        log.push_back("erase " + std::to_string(bank));
        if (vanishes("erase")) return {PortStatus::Gone, "the hub is gone"};
        if (failingErases.count(bank)) return {PortStatus::NotDone, "the erase poll ran out"};
        if (!refusingBanks.count(bank)) std::fill_n(at(bankFirst(bank)), kBankSize, kErased);
        // Proven blank as the checked port proves it: the bank's CRC and that of its first
        // 32 KiB but one byte.
        if (crcOf(bankFirst(bank), bankLast(bank)) == kErasedBankCrc &&
            crcOf(bankFirst(bank), bankFirst(bank) + kBlankPart - 1) == kErasedPartCrc) {
            return {};
        }
        return {PortStatus::NotDone, "the erase did not take"};
    }
    ProgramResult programPages(uint64_t address, std::span<const uint8_t> bytes, const AfterPage& afterPage) override {
        log.push_back("program " + job::address(address) + " x" + std::to_string(bytes.size() / kPageSize));
        if (vanishes("program")) return {PortStatus::Gone, 0, "the hub is gone"};
        const auto bank = static_cast<uint32_t>(address / kBankSize);
        const int damage = damagedAttempts[bank];
        const bool damaged = damage > 0;
        if (damaged) --damagedAttempts[bank];
        ProgramResult result;
        for (uint64_t page = 0; page * kPageSize < bytes.size(); ++page) {
            const uint64_t where = address + page * kPageSize;
            const bool lost = forgetsProgramSetup && !seedWrites && page > 0;
            if (!refusingBanks.count(bank) && !lost && prepares >= protectedUntilPrepared[bank]) {
                for (uint64_t i = 0; i < kPageSize; ++i) *at(where + i) &= bytes[page * kPageSize + i];
                if (damaged && page == 0) *at(where + 7 + static_cast<uint64_t>(damage % 64)) ^= 0x10;
                if (wornBanks.count(bank) && page == 0) *at(where + 3) ^= 0x01;
            }
            ++pagesProgrammed;
            ++result.pagesDone;
            const bool stop = !afterPage(where) || (stopAfterPages && pagesProgrammed >= *stopAfterPages);
            if (stop && (page + 1) * kPageSize < bytes.size()) return {PortStatus::Stopped, result.pagesDone, {}};
            if (stop) return result;
        }
        return result;
    }
    CrcResult crc(uint64_t first, uint64_t last) override {
        log.push_back("crc " + rangeText(first, last));
        if (vanishes("crc")) return {PortStatus::Gone, 0, "the hub is gone"};
        uint8_t value = crcOf(first, last);
        if (auto it = misreads.find({first, last}); it != misreads.end() && it->second > 0) {
            --it->second;
            value ^= 0x5A;
        }
        return {PortStatus::Done, value, {}};
    }
    PortResult writeModeMark(uint64_t address) override {
        log.push_back("mark " + job::address(address));
        if (vanishes("mark")) return {PortStatus::Gone, "the hub is gone"};
        *at(address) &= 0xAA;
        *at(address + 1) &= 0x55;
        return {};
    }
    PortResult setProtection(bool on) override {
        log.push_back(on ? "protect" : "unprotect");
        if (vanishes("protect")) return {PortStatus::Gone, "the hub is gone"};
        PortResult r;
        r.confirmed = protectionConfirmed;
        return r;
    }
    PortResult reset() override {
        log.push_back("reset");
        if (vanishes("reset")) return {PortStatus::Gone, "the hub is gone"};
        PortResult r;
        r.confirmed = true;
        return r;
    }
    bool hubPresent() override { return !gone; }
    bool useSeedPageWrites() override {
        if (seedWrites) return false;
        seedWrites = true;
        log.push_back("seed writes");
        return true;
    }
    LinkReport link() const override {
        LinkReport r;
        r.leanWrites = !seedWrites;
        return r;
    }

private:
    uint8_t* at(uint64_t address) { return &flash[address % partSize_]; }
    uint8_t crcOf(uint64_t first, uint64_t last) {
        uint8_t c = 0;
        for (uint64_t a = first; a <= last; ++a) c = crc8({at(a), 1}, c);
        return c;
    }
    bool vanishes(const std::string& request) {
        if (goneAt && *goneAt == request) gone = true;
        return gone;
    }
    uint64_t partSize_;
};

}  // namespace Tolvar::job::test
