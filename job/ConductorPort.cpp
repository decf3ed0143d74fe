#include "job/ConductorPort.h"

#include "isp/Crc8.h"
#include "job/Layout.h"
#include "platform/Sleep.h"

namespace Tolvar::job {

namespace {

int32_t high(uint64_t a) { return static_cast<int32_t>(a >> 16); }
int32_t mid(uint64_t a) { return static_cast<int32_t>((a >> 8) & 0xFF); }
int32_t low(uint64_t a) { return static_cast<int32_t>(a & 0xFF); }

}  // namespace

ConductorPort::ConductorPort(ManagedConductor& conductor, ConductorPortOptions options)
    : mc_(conductor), options_(options) {
    link_.leanWrites = false;
    link_.readBack = false;
}

PrepareResult ConductorPort::prepare(const ChipSetup& setup) {
    mc_.SetControlMethod(setup.variant);
    mc_.SetIs4ByteFlash(setup.fourByte);
    if (!mc_.EnterISP()) {
        return {Outcome::DeviceFault, Step::EnterIsp,
                "the chip did not enter ISP mode as variant " + std::to_string(setup.variant) +
                    ": check --variant and that the chip is powered"};
    }
    if (setup.variant == 2) platform::sleepMilliseconds(50);
    mc_.SetDefaultValue();
    if (!setup.unprotect) return {};
    mc_.HWWriteProtectionDisable(setup.pinShare, setup.gpoValue);
    if (!mc_.SWWriteProtection(false)) {
        return {Outcome::DeviceFault, Step::Unprotect,
                "the flash did not finish the status-register write that lifts its write protection: check --variant"};
    }
    return {};
}

PortResult ConductorPort::eraseBank(uint32_t bank) {
    if (mc_.BankErase(static_cast<int32_t>(bank))) return {};
    return {PortStatus::NotDone, "did not leave the bank blank"};
}

ProgramResult ConductorPort::programPages(uint64_t address, std::span<const uint8_t> bytes, const AfterPage& afterPage) {
    ProgramResult result;
    for (uint64_t at = 0; at < bytes.size(); at += kPageSize) {
        const uint64_t page = address + at;
        if (!mc_.WriteData(high(page), mid(page), low(page), bytes.subspan(at, kPageSize))) {
            return {PortStatus::NotDone, result.pagesDone, "a status poll ran out"};
        }
        ++result.pagesDone;
        if (!afterPage(page) && at + kPageSize < bytes.size()) return {PortStatus::Stopped, result.pagesDone, {}};
    }
    return result;
}

CrcResult ConductorPort::crc(uint64_t first, uint64_t last) {
    return {PortStatus::Done,
            static_cast<uint8_t>(mc_.ReadCRC(high(first), mid(first), low(first), high(last), mid(last), low(last))),
            {}};
}

PortResult ConductorPort::writeModeMark(uint64_t address) {
    if (mc_.SwitchMode(true, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                       static_cast<uint8_t>(address))) {
        return {};
    }
    return {PortStatus::NotDone, "a status poll ran out"};
}

PortResult ConductorPort::setProtection(bool on) {
    if (mc_.SWWriteProtection(on)) return {};
    return {PortStatus::NotDone, "the status-register write did not finish"};
}

PortResult ConductorPort::reset() {
    mc_.Reset();
    return {};
}

bool ConductorPort::hubPresent() {
    mc_.SetI2CSpeedType(options_.speed);
    return mc_.OpenDevice(options_.hubInstance) != 2;
}

bool ConductorPort::useSeedPageWrites() { return false; }

}  // namespace Tolvar::job
