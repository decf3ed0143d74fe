#pragma once

// The chip requests of the checked path, on a checked register session. Each request writes
// its set-up access by access, repeated where an access fails, and reads back the registers
// that decide where the chip acts; only a complete set-up is followed by the command that makes
// the chip act. Each act is then followed until the chip shows it done.
//
// The session remembers what each register was last written, so a set-up sends only the
// registers whose value changes. Pages go out in the lean sequence: the program set-up (0x6D,
// 0x71) and the address bytes only when they change, the burst, the start, and status reads with
// no sleep while a page is normally busy; the read that shows a page done also shows the chip
// ready for the next one. Four hub calls a page in the normal case. A range CRC reads its set-up
// back until the chip has once shown that it holds it, and then costs about five hub calls: the
// one or two address bytes that change, the start, the status read that shows it done, the
// result.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "isp/CheckedSession.h"
#include "isp/AddressRegisters.h"
#include "job/ChipPort.h"

namespace Tolvar::job {

class CheckedChip {
public:
    /// Notes and what the chip showed of the link go to `report`; `hubPresent` opens the hub
    /// again and says whether it answers.
    CheckedChip(LinkReport& report, std::function<bool()> hubPresent);

    /// The chip's settings for the job.
    void configure(const ChipSetup& setup);

    /// After the request for ISP mode: waits until the chip shows it (bit 7 of 0x6F). That read
    /// demonstrably worked, so it also tells whether the hub library's results can be believed.
    PortResult confirmIspMode();

    // The requests of ChipPort, on addresses the part reaches (the port checks them): whole
    // pages within one bank, a range with first <= last, a mark in the first 16 MiB.
    PortResult eraseBank(uint32_t bank);
    CrcResult crc(uint64_t first, uint64_t last);
    ProgramResult programPages(uint64_t address, std::span<const uint8_t> bytes,
                               const AfterPage& afterPage);
    PortResult writeModeMark(uint64_t address);
    PortResult setProtection(bool on);
    PortResult reset();

    /// Forgets what is known of the chip's registers and status: something else (the
    /// conductor's own operations, a hub opened again) may have written them.
    void dropCache() {
        run_ = {};
        session_.forgetRegisters();
    }
    /// Ends a run of pages: another request comes between. The program set-up goes again with
    /// the next run's first page, for a chip that does not keep it between pages.
    void endRun();

    const isp::AccessCounts& counts() const { return session_.counts(); }

    /// What every request ends with once the hub stops answering.
    static PortResult gone();

private:
    struct RegisterValue {
        uint8_t reg;
        uint8_t value;
    };

    /// The registers a request writes before the chip acts, in bus order (ten at most: the
    /// start and end address of a CRC on a 4-byte part are eight).
    class SetUp {
    public:
        void add(uint8_t reg, uint8_t value) { items_[size_++] = {reg, value}; }
        /// The address bytes of `address` into `group`; the top byte only on 4-byte parts.
        void addAddress(const isp::AddressRegisters& group, uint64_t address, bool fourByte);
        std::span<const RegisterValue> items() const { return {items_.data(), size_}; }

    private:
        std::array<RegisterValue, 10> items_{};
        size_t size_ = 0;
    };

    /// What the lean page sequence knows of the chip between two pages of a run.
    struct RunCache {
        bool ready = false;  ///< the last status read showed it ready
    };

    enum class ReadBack : uint8_t { Unknown, On, Off };

    /// Writes every register of `setUp`; LinkFailed or Gone when one cannot be written.
    PortResult write(const SetUp& setUp, const std::string& what);
    /// Writes the registers of `setUp` that do not hold their value already.
    PortResult writeChanged(const SetUp& setUp, const std::string& what);
    /// Writes `setUp` and, where the chip reads its set-up back, checks it and writes what
    /// reads wrong again.
    PortResult writeChecked(const SetUp& setUp, const std::string& what);
    PortResult readBack(const SetUp& setUp, const std::string& what);
    /// After an erase: the bank's CRC and that of its first 32 KiB but one byte read as erased.
    PortResult provenBlank(uint32_t bank);

    /// Waits until the chip takes data for a page (bit 4 of 0x6F set, bit 5 clear).
    PortResult waitReady(const std::string& what);
    /// Starts programming what the data register holds and waits until it is done; `data` is
    /// sent again should the start fail and the chip show that it did not start.
    PortResult program(std::span<const uint8_t> data, const std::string& what);
    PortResult programPage(uint64_t address, std::span<const uint8_t> page);
    PortResult writeStatusRegisters(uint8_t status, const std::string& what);

    /// Whether a read of 0x6F came from the chip: in ISP mode bit 7 reads 1, so with results
    /// not trusted a byte without it is most likely a read that failed.
    bool fromChip(uint8_t control) const;
    /// 0x6F shows the chip ready for a page's data: bit 4 set, bit 5 clear.
    bool readyForData(uint8_t control) const;
    /// A read of 0x6F that worked shows the chip out of the ISP mode it was in.
    bool leftIspMode(uint8_t control) const;
    void note(const std::string& text);

    LinkReport& report_;
    isp::CheckedSession session_;
    ChipSetup setup_;
    bool ispMode_ = false;  ///< the chip showed ISP mode and no reset followed
    ReadBack readBack_ = ReadBack::Unknown;
    /// A CRC set-up was read back and held: the range registers keep what is written.
    bool crcSetUpShown_ = false;
    RunCache run_;
};

/// A flash address as reports show it: 0x050000, eight digits past 16 MiB.
std::string addressText(uint64_t address);

}  // namespace Tolvar::job
