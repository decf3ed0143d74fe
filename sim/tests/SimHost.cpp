/*
 * Drives a simulated USB hub and the display chip behind it through the entry points of a
 * dynamically loaded simulator library. Tests start a session on a JSON configuration, open the
 * hub, and pass its handle to a ChipHost, which turns each operation into single-register I2C
 * writes and reads plus polling. Flash work expects ISP mode, the default registers and both
 * protection releases first, and a skipped step shows up in a later CRC rather than as an error
 * here. The session, the log and the state files share one temporary folder per test, removed once
 * the session has ended.
 */
#include "sim/tests/SimHost.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "isp/Crc8.h"

namespace RhSimTest {

namespace {

// Fn is deduced from the field being filled, so the cast takes that field's own type. A missing
// export throws with its name, so no null entry point is ever called.
template <class Fn>
void resolve(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(librarySymbol(library, name));
    if (!fn) throw std::runtime_error(std::string("simulator lacks ") + name);
}

// The handle is not kept and the library never unloaded, so the resolved pointers stay valid until
// the process ends.
Sim load() {
    std::string error;
    void* library = openLibrary(RHHUB_SIM_PATH, error);
    if (!library) throw std::runtime_error("cannot load the simulator: " + error);
    Sim s{};
#define RESOLVE(field, name) resolve(library, name, s.field)
    RESOLVE(InitLib, "RH_InitLib");
    RESOLVE(UnInitLib, "RH_UnInitLib");
    RESOLVE(ConfigLog2, "RH_ConfigLog2");
    RESOLVE(ListAllHubDev, "RH_ListAllHubDev");
    RESOLVE(FreeDevList, "RH_FreeDevList");
    RESOLVE(OpenHub, "RH_OpenHub");
    RESOLVE(CloseDev, "RH_CloseDev");
    RESOLVE(ChangeMCUClk, "RH_ChangeMCUClk");
    RESOLVE(I2CConfig, "RH_I2CConfig");
    RESOLVE(I2CWrite, "RH_I2CWrite");
    RESOLVE(I2CRead, "RH_I2CRead");
    RESOLVE(OpenPDByHub, "RH_OpenPDByHub");
    RESOLVE(SetGPIO, "RH_SetGPIO");
    RESOLVE(UpdateDev, "RH_UpdateDev");
    RESOLVE(ReadDevVersion, "RH_ReadDevVersion");
    RESOLVE(ReadBinVersion, "RH_ReadBinVersion");
    RESOLVE(LoadConfigFile, "RHSIM_LoadConfigFile");
    RESOLVE(LoadConfigText, "RHSIM_LoadConfigText");
    RESOLVE(ResetWorld, "RHSIM_ResetWorld");
    RESOLVE(SetFault, "RHSIM_SetFault");
    RESOLVE(ClearFaults, "RHSIM_ClearFaults");
    RESOLVE(GetStats, "RHSIM_GetStats");
    RESOLVE(ResetStats, "RHSIM_ResetStats");
    RESOLVE(Flush, "RHSIM_Flush");
    RESOLVE(ReadFlash, "RHSIM_ReadFlash");
    RESOLVE(GpioState, "RHSIM_GpioState");
    RESOLVE(LastError, "RHSIM_LastError");
#undef RESOLVE
    return s;
}

// The two values differ only in bit 0, the bit that starts the status write and that statusWrite
// then polls until it clears.
constexpr uint8_t kStatusSetUp = 0x68;
constexpr uint8_t kStatusStart = 0x69;

}  // namespace

// Loads on the first call; if load throws, the static stays uninitialised and the next call tries
// again.
const Sim& sim() {
    static const Sim s = load();
    return s;
}

uint8_t hostCrc(std::span<const uint8_t> bytes) { return Tolvar::crc8(bytes); }

std::string StderrCapture::text() const {
    // Text still buffered by stdio would otherwise be missing from the file read next.
    std::fflush(stderr);
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // The cast wraps modulo 256. Since 13 is odd, 256 consecutive bytes hold each value once; seed
    // 0x21 gives 0x21, 0x2E, 0x3B and so on.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// --- ChipHost ---------------------------------------------------------------------------------

void ChipHost::w(uint8_t reg, uint8_t value) { sim().I2CWrite(hub_, reg, &value, 1); }

uint8_t ChipHost::r(uint8_t reg) {
    uint8_t value = 0;
    sim().I2CRead(hub_, reg, &value, 1);
    return value;
}

void ChipHost::burst(std::span<const uint8_t> bytes) {
    // The length goes out as 16 bits, so a burst must stay below 65536 bytes.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    sim().I2CWrite(hub_, 0x70, copy.data(), static_cast<uint16_t>(copy.size()));
}

bool ChipHost::waitFor(uint8_t reg, uint8_t mask, bool set) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // With several bits in the mask, any one of them set counts as set. The register is read
    // before the deadline is checked, so a condition that already holds succeeds at once.
    while (((r(reg) & mask) != 0) != set) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

bool ChipHost::enterIsp() {
    // Variant 2 keeps the other bits of 0x6F, while the rest overwrite the whole register.
    if (variant_ == 2) {
        w(0x6F, static_cast<uint8_t>(r(0x6F) | 0x80));
    } else {
        w(0x6F, 0x80);
    }
    return waitFor(0x6F, 0x80, true);
}

void ChipHost::writeDefaults() {
    static constexpr uint8_t kCommon[][2] = {{0x1B, 0x02}, {0x1C, 0x30}, {0x1D, 0x1C}, {0x1E, 0x02},
                                             {0x1F, 0x00}, {0x20, 0x1C}, {0x2C, 0x02}, {0x2D, 0x00},
                                             {0x2E, 0x1C}};
    static constexpr uint8_t kEngine[][2] = {{0x62, 0x06}, {0x63, 0x50}, {0x6A, 0x03}, {0x6B, 0x0B},
                                             {0x6C, 0x00}};
    // Pairs for the indirect window: 0xF4 selects and 0xF5 carries the data, with selector 0x9F
    // taking the high byte of the number. These four writes put 0x74 into register 0x06A0, so
    // their order matters.
    static constexpr uint8_t kIndirect[][2] = {{0xF4, 0x9F}, {0xF5, 0x06}, {0xF4, 0xA0}, {0xF5, 0x74}};
    if (variant_ != 2) {
        for (const auto& [reg, value] : kIndirect) w(reg, value);
        for (const auto& [reg, value] : kCommon) w(reg, value);
    }
    for (const auto& [reg, value] : kEngine) w(reg, value);
    w(0xED, variant_ <= 2 ? 0x88 : 0x84);
    w(0xEE, 0x04);
}

// Selects the register through 0xF4/0xF5, reads it, and writes back the `keep` bits with `set`
// added. With keep 0xF0 and set 0x01, a value of 0x35 becomes 0x31. `fullReselect` sends the high
// byte again before the write; otherwise only the low byte is selected anew.
void ChipHost::readModifyWriteIndirect(uint16_t number, uint8_t keep, uint8_t set,
                                       bool fullReselect) {
    const uint8_t high = static_cast<uint8_t>(number >> 8);
    const uint8_t low = static_cast<uint8_t>(number);
    w(0xF4, 0x9F);
    w(0xF5, high);
    w(0xF4, low);
    const uint8_t value = r(0xF5);
    if (fullReselect) {
        w(0xF4, 0x9F);
        w(0xF5, high);
    }
    w(0xF4, low);
    w(0xF5, static_cast<uint8_t>((value & keep) | set));
}

// Variants 1 and 3 use fixed registers, 2 and 4 the pin registers given to the constructor. On the
// value register, variant 2 keeps nothing and writes exactly 0x01, whereas variant 4 sets bit 0
// and leaves the rest.
void ChipHost::releaseHardware() {
    switch (variant_) {
    case 1:
        readModifyWriteIndirect(0x100A, 0xF0, 0x01, false);
        w(0xE3, static_cast<uint8_t>(r(0xE3) | 0x04));
        break;
    case 2:
        readModifyWriteIndirect(pinShare_, 0xF0, 0x01, false);
        readModifyWriteIndirect(gpo_, 0x00, 0x01, false);
        break;
    case 3:
        readModifyWriteIndirect(0x1002, 0xF8, 0x01, true);
        w(0xE2, static_cast<uint8_t>((r(0xE2) & 0xF8) | 0x04));
        break;
    case 4:
        readModifyWriteIndirect(pinShare_, 0xF0, 0x01, true);
        readModifyWriteIndirect(gpo_, 0xFF, 0x01, true);
        break;
    }
}

// The command and its data must be in place before bit 0 of 0x60 starts the write.
void ChipHost::statusWrite(uint8_t command, uint8_t dataRegister, uint8_t value) {
    w(0x60, kStatusSetUp);
    w(0x61, command);
    w(dataRegister, value);
    if (variant_ == 2) {
        w(0x60, static_cast<uint8_t>(r(0x60) | 0x01));  // RTK2 starts it and does not wait
        return;
    }
    w(0x60, kStatusStart);
    waitFor(0x60, 0x01, false);
}

void ChipHost::writeSoftwareProtection(bool protect) {
    const uint8_t s = protect ? 0xFF : 0x00;
    switch (variant_) {
    case 1:
    case 2: statusWrite(0x01, 0x64, s); break;
    case 3:
        for (uint8_t command : {0x01, 0x31, 0x11}) statusWrite(command, 0x64, s);
        break;
    case 4:
        // Clears bit 5, which erase sets again on four-byte flash.
        w(0x77, static_cast<uint8_t>(r(0x77) & 0xDF));
        statusWrite(0x01, fourByte_ ? 0x01 : 0x64, s);
        statusWrite(0x31, 0x01, s);
        statusWrite(0x11, 0x01, s);
        break;
    }
}

void ChipHost::prepare(std::optional<Step> skip) {
    // An empty `skip` compares unequal to each step, so all four run. The result of enterIsp is
    // dropped; a chip that stays out of ISP mode shows up only in later results.
    if (skip != Step::IspMode) enterIsp();
    if (skip != Step::Defaults) writeDefaults();
    if (skip != Step::Hardware) releaseHardware();
    if (skip != Step::Software) writeSoftwareProtection(false);
}

// `bank` is the address divided by 64 KiB: bank 2 starts at 0x20000. On four-byte flash bank 0x100
// sends 0x01 to register 0x01 and 0x00 to 0x64, which is address 0x1000000.
void ChipHost::erase(uint32_t bank) {
    if (fourByte_) {
        w(0x77, static_cast<uint8_t>(r(0x77) | 0x20));
        w(0x01, static_cast<uint8_t>(bank >> 8));
    }
    w(0x64, static_cast<uint8_t>(bank));
    w(0x65, 0x00);
    w(0x66, 0x00);
    const uint8_t setUp = fourByte_ ? 0xA0 : 0xB8;
    w(0x60, setUp);
    w(0x61, 0xD8);
    w(0x60, static_cast<uint8_t>(setUp | 0x01));
    waitFor(0x60, 0x01, false);
}

void ChipHost::program(uint32_t address, std::span<const uint8_t> data) {
    w(0x6D, 0x02);
    // The register holds the length minus one, so 256 bytes give 0xFF. Data must be 1 to 256 bytes
    // long, as an empty span would also give 0xFF.
    w(0x71, static_cast<uint8_t>(data.size() - 1));
    if (fourByte_) w(0x01, static_cast<uint8_t>(address >> 24));
    w(0x64, static_cast<uint8_t>(address >> 16));
    w(0x65, static_cast<uint8_t>(address >> 8));
    w(0x66, static_cast<uint8_t>(address));
    waitFor(0x6F, 0x10, true);
    burst(data);
    // Bit 5 starts programming and is polled until it clears; bit 7 goes along because writing it
    // as 0 would leave ISP mode.
    w(0x6F, 0xA0);
    waitFor(0x6F, 0x20, false);
}

// `end` is inclusive: a whole bank runs from 0x40000 to 0x4FFFF. The start address shares its
// registers with erase and program, so it is written anew each time.
uint8_t ChipHost::crc(uint32_t start, uint32_t end) {
    if (fourByte_) w(0x01, static_cast<uint8_t>(start >> 24));
    w(0x64, static_cast<uint8_t>(start >> 16));
    w(0x65, static_cast<uint8_t>(start >> 8));
    w(0x66, static_cast<uint8_t>(start));
    if (fourByte_) w(0xA3, static_cast<uint8_t>(end >> 24));
    w(0x72, static_cast<uint8_t>(end >> 16));
    w(0x73, static_cast<uint8_t>(end >> 8));
    w(0x74, static_cast<uint8_t>(end));
    // Or-ing in bit 2 preserves the ISP bit as it was read.
    w(0x6F, static_cast<uint8_t>(r(0x6F) | 0x04));
    waitFor(0x6F, 0x04, false);
    return r(0x75);
}

void ChipHost::reset() { w(0xEE, static_cast<uint8_t>(r(0xEE) | 0x02)); }

// --- SimTest ----------------------------------------------------------------------------------

void SimTest::SetUp() {
    dir = newTemporaryFolder("rhhub-sim-test");
    ASSERT_FALSE(dir.empty());
}

void SimTest::TearDown() {
    // The session must end first, since ending it can still save into the folder removed below.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

nlohmann::json SimTest::config(const nlohmann::json& overrides) const {
    nlohmann::json c = {{"state_dir", (dir / "state").string()},
                        {"log", (dir / "sim.log").string()},
                        {"time_scale", 0}};
    // Nested objects merge key by key, and an override of null removes the key.
    c.merge_patch(overrides);
    return c;
}

// A failed ASSERT returns from this method only; the calling test carries on.
void SimTest::start(const nlohmann::json& overrides) {
    ASSERT_EQ(sim().LoadConfigText(config(overrides).dump().c_str()), 0) << sim().LastError();
    ASSERT_EQ(sim().ConfigLog2(0, 0), 1);
    ASSERT_EQ(sim().InitLib(), 1);
}

void SimTest::openHub(uint32_t inst) {
    hub = sim().OpenHub(inst);
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(sim().I2CConfig(hub, kChip, 1, 0), 0u);
}

// TearDown calls this even after a test has stopped its own session, so the result is not checked.
// The handle is dropped with the session it came from.
void SimTest::stop() {
    sim().UnInitLib();
    hub = nullptr;
}

RhSimStats SimTest::stats() const {
    RhSimStats s{};
    sim().GetStats(&s);
    return s;
}

std::string SimTest::log() const {
    std::ifstream in(dir / "sim.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path SimTest::stateFile() const { return hubFile(".state"); }

// The name is that of hub 101 in the default state folder; an overridden `state_dir` is not
// followed.
std::filesystem::path SimTest::hubFile(const char* suffix) const {
    return dir / "state" / (std::string("hub-101-USB_VID_FFFF_PID_5411_TOLVAR-SIM-101") + suffix);
}

std::filesystem::path SimTest::configFile(const nlohmann::json& overrides) const {
    const std::filesystem::path file = dir / "sim.json";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(file) << config(overrides).dump();
    return file;
}

// Call configFile first, as the tool is pointed at the file it writes. `args` is split at
// whitespace without quoting, so no single argument can contain a space.
int SimTest::benchTool(const std::string& args, std::string* output) const {
    std::vector<std::string> argv = {RHHUB_SIM_TOOL_PATH, "--config", (dir / "sim.json").string()};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    std::string out;
    const int code = runProgram(argv, out);
    if (output) *output = out;
    return code;
}

}  // namespace RhSimTest
