#pragma once

// An in-process stand-in for the hub library, served through the loader seam. It records every
// call as one readable line ("W 6D 02", "R 6F -> 10", "B 70 len=256", "sleep 50", ...) in one
// list, so a test compares the whole traffic of an operation against the expected access list,
// and it answers register reads from scripted per-register sequences.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tolvar::testing {

struct FakeHubLibrary {
    // --- Loading ---------------------------------------------------------------------------
    bool fileExists = true;                 ///< false: the library file is absent
    std::set<std::string> missingExports;   ///< export names the file lacks

    // --- Results of the library operations --------------------------------------------------
    bool configLogResult = true;
    bool initLibResult = true;
    bool unInitLibResult = true;
    bool listResult = true;
    std::vector<uint8_t> listBytes;        ///< the record array handed out by RH_ListAllHubDev
    uint32_t listCount = 0;
    std::deque<bool> openHubResults;       ///< per RH_OpenHub call; empty: it opens
    std::deque<uint32_t> i2cConfigResults; ///< per RH_I2CConfig call; empty: 0
    std::deque<uint32_t> changeClockResults;  ///< per RH_ChangeMCUClk call; empty: 0
    bool openPdResult = true;
    std::deque<bool> setGpioResults;       ///< per RH_SetGPIO call; empty: true
    bool updateResult = true;
    std::vector<int32_t> progressReports;  ///< reported through the progress function
    bool progressFromOtherThread = false;  ///< report them from a thread of the library's own
    bool readDevVersionResult = true;
    std::optional<uint16_t> devVersion = 0x0102;  ///< nullopt: the read writes no value
    bool readBinVersionResult = true;
    std::optional<uint16_t> binVersion = 0x0203;

    // --- Registers -----------------------------------------------------------------------------
    /// Successive reads of `reg` return `values` in order; the last value then repeats.
    void script(uint8_t reg, std::vector<uint8_t> values);
    /// Appends `count` reads of `value` to the script of `reg`.
    void scriptRun(uint8_t reg, uint8_t value, int count);
    /// Reads of `reg` fail and leave the caller's byte untouched.
    std::set<uint8_t> failingReads;
    /// A register that was never scripted reads what was last written to it (a chip that reads
    /// its set-up registers back); false: it reads 0x00.
    bool echoWrites = false;

    // --- Access results ------------------------------------------------------------------------
    uint32_t successCode = 0;   ///< what an access that worked returns
    uint32_t failureCode = 5;   ///< what a failed access returns
    /// The next N accesses with this traffic line fail ("W 64 05", "R 6F", "B 70 len=256"; a
    /// write also by register alone, "W 64"). The chip sees nothing of a failed access, and a
    /// failed read leaves the caller's byte untouched.
    std::map<std::string, int> failNext;
    /// After this many more register accesses the hub is unplugged: every access fails with
    /// `unpluggedCode` and RH_OpenHub returns null. Negative: never.
    int accessesUntilUnplugged = -1;
    uint32_t unpluggedCode = 6;

    // --- What happened -------------------------------------------------------------------------
    std::vector<std::string> events;            ///< every call and every sleep, in order
    std::vector<std::vector<uint8_t>> bursts;   ///< the bytes of every multi-byte write
    std::vector<std::string> paths;             ///< narrow paths handed to the PD operations
    int openLibraries = 0;                      ///< loaded and not yet released

    /// Only the register traffic and sleeps ("W", "R", "B", "sleep" lines).
    std::vector<std::string> registerTraffic() const;

    /// Clears the recorded events and bursts (scripts and results stay).
    void clearRecord();

    // Internal: used by the exported thunks.
    std::map<uint8_t, std::deque<uint8_t>> scripts;
    std::map<uint8_t, uint8_t> lastRead;
    std::map<uint8_t, uint8_t> lastWritten;
    int hubsOpened = 0;
    int pdsOpened = 0;
    std::map<const void*, std::string> handleNames;
};

/// The fake that the thunks serve while installed.
FakeHubLibrary& fakeHub();

/// Installs a fresh fake as the hub library and a fake clock as the sleep; uninstall restores
/// the platform's own loader and sleep.
void installFakeHub();
void uninstallFakeHub();

/// Hex byte "0A" as the traffic lines show it.
std::string hexByte(unsigned value);

}  // namespace Tolvar::testing
