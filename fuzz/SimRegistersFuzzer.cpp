// The simulator's register protocol: arbitrary sequences of register reads, writes and bursts
// through its exports, with faults in force, never crash it and never leave a state file that
// does not read back as the chip it was written from.
//
// Input: three header bytes, then operations.
//   [0]  bits 0-1 variant - 1; bit 2 a 4-byte part; bits 3-4 flash of 64, 128, 256 or 64 KiB;
//        bit 5 flash writes without the defaults; bits 6-7 the I2C speed code
//   [1]  fault: 0 none, 1 failed single accesses, 2 dropped bursts, 3 corrupted bursts,
//        4-7 stuck busy bit (command, program, crc, ready), 8 disconnect, 9 failed opens,
//        10 forgotten program registers, 11 no register read-back, 12 another success code;
//        others none
//   [2]  the fault's strength (a rate in 1/256, or a count)
// Each operation is a code byte and its arguments (see `run`). Arguments past the end of the
// input read as 0; data bytes of a burst run on cyclically through the input.
//
// After the operations the hub is closed, which saves its registers; the state file is decoded
// and compared with the chip as it was, the flash file with its flash and status registers, and
// the world rebuilt from the files: the hub must open again and hold the same flash.
// With TOLVAR_FUZZ_SIM_LOG=1 the simulator logs every rule a sequence breaks on stderr.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hublib/HubLibrary.h"
#include "sim/RhHubSim.h"
#include "sim/StateFile.h"
#include "sim/World.h"

using Tolvar::hublib::HubBool;
using Tolvar::hublib::HubHandle;
using Tolvar::hublib::PdHandle;

extern "C" {
HubBool RH_InitLib();
HubBool RH_UnInitLib();
HubBool RH_ConfigLog2(HubBool enable, int32_t reserved);
HubBool RH_ListAllHubDev(void** list, uint32_t* count);
void RH_FreeDevList(void* list);
HubHandle RH_OpenHub(uint32_t deviceInstance);
void RH_CloseDev(void* handle);
uint32_t RH_ChangeMCUClk(uint8_t mode);
uint32_t RH_I2CConfig(HubHandle hub, uint8_t slave, uint8_t mode, uint8_t speed);
uint32_t RH_I2CWrite(HubHandle hub, uint32_t reg, uint8_t* data, uint16_t length);
uint32_t RH_I2CRead(HubHandle hub, uint32_t reg, uint8_t* data, uint16_t length);
PdHandle RH_OpenPDByHub(HubHandle hub, uint8_t address);
HubBool RH_SetGPIO(PdHandle pd, int32_t index, HubBool direction, HubBool level);
HubBool RH_ReadDevVersion(PdHandle pd, uint16_t* version);
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInst = 7;
constexpr uint8_t kChip = 0x94;
fs::path stateDir;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "simulator: %s\n", what.c_str());
    std::abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    /// `n` bytes in a heap block of exactly that size; past the end they run on from the start.
    std::unique_ptr<uint8_t[]> bytes(size_t n) {
        auto block = std::make_unique<uint8_t[]>(n);
        for (size_t i = 0; i < n; ++i) block[i] = size_ ? data_[(at_ + i) % size_] : 0;
        at_ += std::min(n, size_ - std::min(at_, size_));
        return block;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::string configText(uint8_t chipByte) {
    const int variant = (chipByte & 3) + 1;
    const bool fourByte = chipByte & 4;
    const uint32_t sizes[] = {1u << 16, 1u << 17, 1u << 18, 1u << 16};
    const uint32_t flash = sizes[(chipByte >> 3) & 3];
    const bool defaults = !(chipByte & 0x20);
    const char* log = std::getenv("TOLVAR_FUZZ_SIM_LOG");
    return std::string("{") + (log && *log == '1' ? "\"log\": \"stderr\", " : "") +
           "\"time_scale\": 0, \"state_dir\": \"" + stateDir.string() +
           "\", \"chip\": {\"variant\": " + std::to_string(variant) + ", \"flash_size\": " +
           std::to_string(flash) + ", \"address_bytes\": " + (fourByte ? "4" : "3") +
           ", \"require_defaults\": " + (defaults ? "true" : "false") +
           "}, \"hubs\": [{\"inst\": " + std::to_string(kInst) + "}, {\"inst\": 8, \"dev_type\": 1,"
           " \"chip\": false, \"pd\": false}]}";
}

void setFault(uint8_t kind, uint8_t strength) {
    const std::string rate = std::to_string(strength / 256.0);
    const std::string count = std::to_string(strength);
    const char* stuck[] = {"command", "program", "crc", "ready"};
    int result = 0;
    switch (kind) {
        case 1: result = RHSIM_SetFault("access_failure_rate", rate.c_str()); break;
        case 2: result = RHSIM_SetFault("burst_drop_rate", rate.c_str()); break;
        case 3: result = RHSIM_SetFault("burst_corrupt_rate", rate.c_str()); break;
        case 4: case 5: case 6: case 7: result = RHSIM_SetFault("stuck_busy", stuck[kind - 4]); break;
        case 8: result = RHSIM_SetFault("disconnect_after_calls", count.c_str()); break;
        case 9: result = RHSIM_SetFault("open_failures", count.c_str()); break;
        case 10: result = RHSIM_SetFault("forget_program_registers", "true"); break;
        case 11: result = RHSIM_SetFault("no_register_readback", "true"); break;
        case 12: result = RHSIM_SetFault("success_code", strength == 5 ? "0" : count.c_str()); break;
        default: return;
    }
    if (result != 0) fail(std::string("fault refused: ") + RHSIM_LastError());
    RHSIM_SetFault("seed", count.c_str());
}

HubHandle openChip(uint8_t speed) {
    HubHandle hub = RH_OpenHub(kInst);
    if (hub) RH_I2CConfig(hub, kChip, 1, speed);
    return hub;
}

/// Runs the operations; returns the hub handle open at the end (or null).
HubHandle run(Input& in, HubHandle hub, uint8_t speed) {
    HubHandle stale = nullptr;  // a handle closed earlier
    for (int steps = 0; in.more() && steps < 4096; ++steps) {
        const uint8_t code = in.byte();
        switch (code & 0x0F) {
            case 0: {  // write one register
                const uint8_t reg = in.byte();
                auto value = in.bytes(1);
                RH_I2CWrite(hub, reg, value.get(), 1);
                break;
            }
            case 1: {  // read one register
                const uint8_t reg = in.byte();
                auto value = std::make_unique<uint8_t[]>(1);
                RH_I2CRead(hub, reg, value.get(), 1);
                break;
            }
            case 2: {  // a burst to the page data, 1 to 256 bytes
                const size_t length = size_t{in.byte()} + 1;
                auto bytes = in.bytes(length);
                RH_I2CWrite(hub, 0x70, bytes.get(), static_cast<uint16_t>(length));
                break;
            }
            case 3: {  // a write of several registers, which may run past 0xFF
                const uint8_t reg = in.byte();
                const size_t length = (in.byte() & 0x1Fu) + 1;
                auto bytes = in.bytes(length);
                RH_I2CWrite(hub, reg, bytes.get(), static_cast<uint16_t>(length));
                break;
            }
            case 4: {  // a read of several registers
                const uint8_t reg = in.byte();
                const size_t length = (in.byte() & 0x1Fu) + 1;
                auto bytes = std::make_unique<uint8_t[]>(length);
                RH_I2CRead(hub, reg, bytes.get(), static_cast<uint16_t>(length));
                break;
            }
            case 5: {  // a burst longer than the page buffer
                const size_t length = 257 + size_t{in.byte()};
                auto bytes = in.bytes(length);
                RH_I2CWrite(hub, 0x70, bytes.get(), static_cast<uint16_t>(length));
                break;
            }
            case 6:  // close the hub and open it again
                RH_CloseDev(hub);
                stale = hub;
                hub = openChip(speed);
                break;
            case 7:
                RHSIM_Flush();
                break;
            case 8:  // rebuild the world: every handle becomes invalid
                RHSIM_ResetWorld();
                stale = hub;
                hub = openChip(speed);
                break;
            case 9: {  // the I2C master set to another slave or speed
                const uint8_t slave = in.byte();
                RH_I2CConfig(hub, slave, 1, in.byte());
                break;
            }
            case 10: {  // accesses on a handle that is not (or no longer) open
                const uint8_t reg = in.byte();
                uint8_t value = in.byte();
                RH_I2CWrite(stale, reg, &value, 1);
                RH_I2CRead(stale, reg, &value, 1);
                RH_I2CWrite(&value, reg, &value, 1);
                break;
            }
            case 11: {  // accesses without data, or to a register number beyond 0xFF
                uint8_t value = 0;
                const uint32_t reg = 0x100u + in.byte();
                RH_I2CWrite(hub, 0x70, nullptr, 4);
                RH_I2CRead(hub, 0x6F, &value, 0);
                RH_I2CWrite(hub, reg, &value, 1);
                RH_I2CRead(hub, reg, &value, 1);
                break;
            }
            case 12: {  // the device list, handed back once, twice, or a foreign pointer
                void* list = nullptr;
                uint32_t count = 0;
                if (RH_ListAllHubDev(&list, &count)) {
                    RH_FreeDevList(list);
                    if (code & 0x10) RH_FreeDevList(list);
                }
                if (code & 0x20) RH_FreeDevList(&count);
                break;
            }
            case 13: {  // the PD device and its GPIOs
                PdHandle pd = RH_OpenPDByHub(hub, code & 0x10 ? 0x00 : 0xAC);
                const auto index = static_cast<int8_t>(in.byte());
                const uint8_t levels = in.byte();
                RH_SetGPIO(pd, index, levels & 1, levels & 2);
                uint16_t version = 0;
                RH_ReadDevVersion(pd, &version);
                if (pd) RH_CloseDev(pd);
                break;
            }
            case 14:
                RH_ChangeMCUClk(in.byte());
                break;
            default: {  // a register written as its read-modify-write sequence would
                const uint8_t reg = in.byte();
                const uint8_t mask = in.byte();
                uint8_t value = 0;
                RH_I2CRead(hub, reg, &value, 1);
                value = static_cast<uint8_t>(value | mask);
                RH_I2CWrite(hub, reg, &value, 1);
                break;
            }
        }
    }
    return hub;
}

std::vector<fs::path> stateFolder() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(stateDir)) files.push_back(entry.path());
    return files;
}

/// What the chip and its PD device hold, taken while the hub is still open.
struct Snapshot {
    bool taken = false;
    bool dirty = false;
    RhSim::ChipState chip;
    std::vector<uint8_t> flash;
    std::array<uint8_t, 3> status{};
    RhSim::PdState pd;
};

Snapshot snapshot() {
    RhSim::World& w = RhSim::world();
    std::lock_guard lock(w.mutex);
    Snapshot s;
    RhSim::HubRuntime* hub = w.hubByInst(kInst);
    if (!hub || !hub->loaded) return s;
    const RhSim::ChipState& live = hub->chip->state();
    s.taken = true;
    s.dirty = live.dirty || hub->pd->dirty;
    s.chip.registers = live.registers;
    s.chip.indirect = live.indirect;
    s.chip.ispMode = live.ispMode;
    s.flash.resize(live.flash.size());
    live.flash.read(0, s.flash);
    for (size_t i = 0; i < s.status.size(); ++i) s.status[i] = live.flash.status(i);
    s.pd = *hub->pd;
    return s;
}

void checkFiles(const Snapshot& before) {
    RhSim::World& w = RhSim::world();
    std::lock_guard lock(w.mutex);
    RhSim::HubRuntime* hub = w.hubByInst(kInst);
    if (!hub || !before.taken) return;  // never held at the end: nothing to compare
    const std::string stem = RhSim::hubFileStem(kInst, hub->settings.hwId);
    const fs::path file = stateDir / (stem + ".state");
    for (const fs::path& p : stateFolder()) {
        const std::string name = p.filename().string();
        if (name != stem + ".state" && name != stem + ".flash" && name != stem + ".lock") {
            fail("a stray file in the state folder: " + p.string());
        }
    }
    const uint32_t size = hub->settings.chip.flashSize;
    std::string why;
    auto flash = RhSim::FlashStore::openFile(stateDir / (stem + ".flash"), size, RhSim::kFreshFlashStatus, false, why);
    if (!flash || !flash->persistent()) fail("flash file refused: " + why);
    std::vector<uint8_t> bytes(size);
    flash->read(0, bytes);
    if (bytes != before.flash) fail("the flash file differs from the flash");
    for (size_t i = 0; i < before.status.size(); ++i) {
        if (flash->status(i) != before.status[i]) fail("the flash file's status registers differ");
    }
    if (!fs::exists(file)) {
        if (before.dirty) fail("a changed chip was not saved");
        return;
    }
    if (!RhSim::readSmallFile(file, RhSim::stateFileLimit(size), bytes, why)) fail("state file unreadable: " + why);
    RhSim::ChipState chip;
    RhSim::PdState pd = RhSim::PdState::fresh(hub->settings.pd);
    RhSim::SavedExtras extras;
    if (!RhSim::decodeState(bytes, size, &chip, &pd, extras, why)) fail("state file refused: " + why);
    if (chip.registers != before.chip.registers) fail("saved registers differ");
    if (chip.indirect != before.chip.indirect) fail("saved indirect registers differ");
    if (chip.ispMode != before.chip.ispMode) fail("saved ISP mode differs");
    if (pd.version != before.pd.version) fail("saved PD version differs");
    for (size_t i = 0; i < pd.gpio.size(); ++i) {
        if (pd.gpio[i].direction != before.pd.gpio[i].direction || pd.gpio[i].level != before.pd.gpio[i].level) {
            fail("saved GPIO differs");
        }
    }
}

void removeState() {
    std::error_code ec;
    for (const fs::path& p : stateFolder()) fs::remove(p, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each save is flushed to the disk; in memory (/dev/shm) that costs nothing.
    std::error_code ec;
    std::string folder = (fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") + std::string("/tolvar-fuzz-sim-XXXXXX");
    if (!mkdtemp(folder.data())) fail("no temporary folder");
    stateDir = folder;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(stateDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A short input reads as if padded with zeros.
    std::vector<uint8_t> padded;
    if (size < 3) {
        padded.assign(data, data + size);
        padded.resize(3);
        data = padded.data();
        size = 3;
    }
    removeState();
    if (RHSIM_LoadConfigText(configText(data[0]).c_str()) != 0) {
        fail(std::string("configuration refused: ") + RHSIM_LastError());
    }
    RH_ConfigLog2(0, 0);
    if (!RH_InitLib()) fail("the library did not initialise");
    const uint8_t speed = data[0] >> 6;
    setFault(data[1], data[2]);
    HubHandle hub = openChip(speed);
    Input in(data + 3, size - 3);
    hub = run(in, hub, speed);

    if (const char* log = std::getenv("TOLVAR_FUZZ_SIM_LOG"); log && *log == '1') {
        RhSimStats stats{};
        RHSIM_GetStats(&stats);
        std::fprintf(stderr, "erased %llu, programmed %llu, status writes %llu, CRCs %llu, refused %llu\n",
                     static_cast<unsigned long long>(stats.blocksErased),
                     static_cast<unsigned long long>(stats.pagesProgrammed),
                     static_cast<unsigned long long>(stats.statusWrites),
                     static_cast<unsigned long long>(stats.crcRuns),
                     static_cast<unsigned long long>(stats.ignoredOperations));
    }

    // Whatever happened, what was saved reads back as the chip was when its host left it.
    RHSIM_ClearFaults();
    const Snapshot before = hub ? snapshot() : Snapshot{};
    if (hub) RH_CloseDev(hub);
    if (RHSIM_Flush() != 0) fail(std::string("flush refused: ") + RHSIM_LastError());
    checkFiles(before);

    if (RHSIM_ResetWorld() != 0) fail(std::string("world not rebuilt: ") + RHSIM_LastError());
    HubHandle again = RH_OpenHub(kInst);
    if (!again) fail(std::string("the hub does not open from its own files: ") + RHSIM_LastError());
    if (before.taken) {
        std::vector<uint8_t> after(before.flash.size());
        if (RHSIM_ReadFlash(kInst, 0, after.data(), static_cast<uint32_t>(after.size())) != 0 || after != before.flash) {
            fail("the flash read back from the flash file differs");
        }
    }
    RH_CloseDev(again);
    RH_UnInitLib();
    return 0;
}
