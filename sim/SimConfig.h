#pragma once

// The simulator's configuration: the timing model, the hubs with their chips and PD devices,
// the faults, where state is kept and where the log goes. Read from JSON (sim/README.md lists
// every key); every value has a default, so an empty object is the default world.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace RhSim {

/// Modelled durations in milliseconds, before the time scale is applied.
struct TimingSettings {
    double callLatencyMs = 1.0;   ///< one hub-library call: a USB round trip
    double pageProgramMs = 0.7;   ///< one page program
    double blockEraseMs = 150.0;  ///< one 64 KiB block erase
    double statusWriteMs = 10.0;  ///< one status-register write
    double crcBankMs = 3.0;       ///< CRC over 64 KiB; other lengths in proportion
    double ispEntryMs = 5.0;      ///< from the ISP-mode request until bit 7 of 0x6F shows it
    double pdUpdateMs = 3000.0;   ///< one PD firmware update
};

/// The chip behind a hub and its serial NOR flash.
struct ChipSettings {
    int variant = 1;                     ///< 1 to 4: RTK1 to RTK4
    uint32_t flashSize = 1u << 20;       ///< bytes; a power of two from 64 KiB to 256 MiB
    int addressBytes = 0;                ///< 3 or 4; 0: 4 above 16 MiB, else 3
    uint16_t pinShareRegister = 0x101C;  ///< RTK2/RTK4: indirect register of the WP pin's mux
    uint16_t gpoValueRegister = 0x1041;  ///< RTK2/RTK4: indirect register of the WP pin's level
    bool requireDefaults = true;         ///< flash writes need the default registers written

    bool fourByteFlash() const { return addressBytes == 4; }
};

/// The PD device behind a hub.
struct PdSettings {
    uint16_t version = 0x0100;  ///< firmware version of a fresh device
    int gpioCount = 8;          ///< GPIO indexes 0 to gpioCount - 1
};

/// One hub as RH_ListAllHubDev reports it, with what sits behind it.
struct HubSettings {
    uint32_t inst = 0;
    std::u16string hwId;
    std::u16string path;
    int32_t level = 1;
    int32_t devType = 2;
    bool hasChip = true;
    bool hasPd = true;
    bool plugged = true;     ///< plugged in while the bench file does not say otherwise
    std::string faults;      ///< its own "faults" object as JSON text; empty: the world's faults
    ChipSettings chip;
    PdSettings pd;
};

/// Results of RH_I2CConfig, RH_I2CWrite and RH_I2CRead (0: success, unless the success_code
/// fault names another value for the accesses).
enum I2cResult : uint32_t {
    kI2cOk = 0,
    kI2cNotInitialised = 1,
    kI2cBadHandle = 2,
    kI2cNoAnswer = 3,     ///< no slave configured, or none at that address
    kI2cBadArgument = 4,
    kI2cTransferFailed = 5,  ///< an injected failure
    kI2cDisconnected = 6,    ///< the hub vanished or was unplugged
};

/// Which busy bit a stuck-busy fault holds at 1.
enum class StuckBit { None, Command, Program, Crc, Ready };

/// Faults to inject; all off by default.
struct FaultSettings {
    uint32_t openFailures = 0;        ///< RH_OpenHub fails this many times first
    uint32_t i2cConfigFailures = 0;   ///< RH_I2CConfig fails this many times first
    double accessFailureRate = 0.0;   ///< share of single-byte accesses that fail untouched
    double burstDropRate = 0.0;       ///< share of multi-byte writes lost silently
    double burstCorruptRate = 0.0;    ///< share of multi-byte writes with one byte flipped
    uint64_t seed = 1;                ///< seed of the fault dice
    StuckBit stuckBusy = StuckBit::None;
    int64_t disconnectAfterCalls = -1;  ///< the hubs vanish after this many calls; -1 never
    int32_t pdUpdateFailAt = -1;        ///< a PD update fails at this progress; -1 never
    int64_t saveCrashAfterBytes = -1;   ///< the process dies this far into a state save
    bool forgetProgramRegisters = false;  ///< 0x6D and 0x71 clear after each program
    bool noRegisterReadback = false;      ///< the set-up registers read 0x00
    uint32_t successCode = 0;             ///< what a successful I2C access returns
};

struct SimConfig {
    double timeScale = 1.0;
    TimingSettings timing;
    std::vector<HubSettings> hubs;
    FaultSettings faults;
    bool persist = true;
    std::filesystem::path stateDir;  ///< resolved; empty when persist is false
    std::string log;                 ///< "" off, "stderr", or a file path
};

/// Reads a configuration from JSON text; `baseDir` resolves relative paths in it. Throws
/// ConfigError with a message naming the offending key.
SimConfig parseConfig(const std::string& json, const std::filesystem::path& baseDir);

/// Reads the configuration file named by RHHUB_SIM_CONFIG, or the default world without it.
SimConfig configFromEnvironment();

/// Reads a configuration file.
SimConfig loadConfigFile(const std::filesystem::path& file);

/// Applies one fault setting, named and valued as in the "faults" object, to `faults`.
void applyFault(FaultSettings& faults, const std::string& name, const std::string& value);

/// The faults of a hub: `base` (the world's) with the hub's own "faults" object on top.
FaultSettings hubFaults(const FaultSettings& base, const HubSettings& hub);

/// The state folder used when the configuration names none.
std::filesystem::path defaultStateDir();

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace RhSim
