#pragma once

// Test support: the built simulator file loaded with the real dynamic loader, its entry points
// resolved as a host resolves them, a fixture that gives each test its own state folder and
// configuration, and a chip host that talks to the chip by the register sequences of the four
// variants.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hublib/HubLibrary.h"
#include "sim/RhHubSim.h"

namespace RhSimTest {

namespace hl = Tolvar::hublib;

/// Every export of the simulator file.
struct Sim {
    hl::RH_InitLib_t InitLib;
    hl::RH_UnInitLib_t UnInitLib;
    hl::RH_ConfigLog2_t ConfigLog2;
    hl::RH_ListAllHubDev_t ListAllHubDev;
    hl::RH_FreeDevList_t FreeDevList;
    hl::RH_OpenHub_t OpenHub;
    hl::RH_CloseDev_t CloseDev;
    hl::RH_ChangeMCUClk_t ChangeMCUClk;
    hl::RH_I2CConfig_t I2CConfig;
    hl::RH_I2CWrite_t I2CWrite;
    hl::RH_I2CRead_t I2CRead;
    hl::RH_OpenPDByHub_t OpenPDByHub;
    hl::RH_SetGPIO_t SetGPIO;
    hl::RH_UpdateDev_t UpdateDev;
    hl::RH_ReadDevVersion_t ReadDevVersion;
    hl::RH_ReadBinVersion_t ReadBinVersion;
    decltype(&RHSIM_LoadConfigFile) LoadConfigFile;
    decltype(&RHSIM_LoadConfigText) LoadConfigText;
    decltype(&RHSIM_ResetWorld) ResetWorld;
    decltype(&RHSIM_SetFault) SetFault;
    decltype(&RHSIM_ClearFaults) ClearFaults;
    decltype(&RHSIM_GetStats) GetStats;
    decltype(&RHSIM_ResetStats) ResetStats;
    decltype(&RHSIM_Flush) Flush;
    decltype(&RHSIM_ReadFlash) ReadFlash;
    decltype(&RHSIM_GpioState) GpioState;
    decltype(&RHSIM_LastError) LastError;
};

/// The simulator, loaded once per test program from RHHUB_SIM_PATH.
const Sim& sim();

inline constexpr uint32_t kHub = 101;       ///< the default world's selectable hub
inline constexpr uint32_t kPlainHub = 102;  ///< the default world's hub of another type
inline constexpr uint8_t kChip = 0x94;

/// The register sequences of a chip variant, as a host sends them.
class ChipHost {
public:
    enum class Step { IspMode, Defaults, Hardware, Software };

    ChipHost(void* hub, int variant, bool fourByte = false, uint16_t pinShare = 0x101C,
             uint16_t gpoValue = 0x1041)
        : hub_(hub), variant_(variant), fourByte_(fourByte), pinShare_(pinShare), gpo_(gpoValue) {}

    void w(uint8_t reg, uint8_t value);
    uint8_t r(uint8_t reg);
    void burst(std::span<const uint8_t> bytes);
    /// Reads `reg` until `mask` reads `set`; false after a second of real time.
    bool waitFor(uint8_t reg, uint8_t mask, bool set);

    bool enterIsp();
    void writeDefaults();
    void releaseHardware();
    /// The status-register writes of the variant, all protection bits cleared or set.
    void writeSoftwareProtection(bool protect);
    /// Every preparation step in order, but `skip`.
    void prepare(std::optional<Step> skip = std::nullopt);

    void erase(uint32_t bank);
    void program(uint32_t address, std::span<const uint8_t> data);
    uint8_t crc(uint32_t start, uint32_t end);
    void reset();

private:
    void statusWrite(uint8_t command, uint8_t dataRegister, uint8_t value);
    void readModifyWriteIndirect(uint16_t number, uint8_t keep, uint8_t set, bool fullReselect);

    void* hub_;
    int variant_;
    bool fourByte_;
    uint16_t pinShare_;
    uint16_t gpo_;
};

/// Each test gets a temporary folder for state, log and files, and a world configured in it
/// with time scale 0 unless it says otherwise.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:  // for the tables of cases that act on a test

    /// The test configuration: `overrides` merged over state folder, log file and time scale.
    nlohmann::json config(const nlohmann::json& overrides = nlohmann::json::object()) const;
    /// Installs the configuration and initialises the library.
    void start(const nlohmann::json& overrides = nlohmann::json::object());
    /// Opens a hub and sets its I2C master to the chip; the handle goes to `hub`.
    void openHub(uint32_t inst = kHub);
    /// Ends the library's session (saving what changed), as a host's unload does.
    void stop();
    ChipHost chip(int variant = 1, bool fourByte = false) const { return ChipHost(hub, variant, fourByte); }
    RhSimStats stats() const;
    std::string log() const;
    std::filesystem::path stateFile() const;
    /// The hub's file beside its state file: ".flash" or ".lock".
    std::filesystem::path hubFile(const char* suffix) const;
    /// Writes the configuration to a file for rhhub-sim; returns its path.
    std::filesystem::path configFile(const nlohmann::json& overrides = nlohmann::json::object()) const;
    /// Runs rhhub-sim with `args` on the configuration file; its exit code and output.
    int benchTool(const std::string& args, std::string* output = nullptr) const;

    std::filesystem::path dir;
    void* hub = nullptr;
};

// --- What each platform supplies (posix/Processes.cpp, windows/Processes.cpp) -------------

/// Loads the library file `path` with the system's loader; null with `error`.
void* openLibrary(const char* path, std::string& error);
void* librarySymbol(void* library, const char* name);
/// A new empty folder in the temporary folder, its name starting with `prefix`; empty on failure.
std::filesystem::path newTemporaryFolder(const std::string& prefix);
/// Runs the program `argv[0]` with the other arguments; its stdout and stderr go to `output`.
/// Its exit code, -1 when it did not exit.
int runProgram(const std::vector<std::string>& argv, std::string& output);
#if !defined(_WIN32)
/// Runs `work` in a forked child process and returns its exit code (-1 when it did not exit).
int inChild(const std::function<int()>& work);
#endif

/// What the code under test writes to stderr while the capture lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    /// Everything written so far.
    std::string text() const;

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

/// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle);

/// The CRC-8 the chip computes, over `bytes`.
uint8_t hostCrc(std::span<const uint8_t> bytes);
/// A page of recognisable data.
std::vector<uint8_t> pattern(size_t size, uint8_t seed);

}  // namespace RhSimTest
