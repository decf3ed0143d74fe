// The PD device behind a hub: its firmware version, firmware files in the simulator's format
// (made with rhhub-mkfw), the update with progress reported from a thread of its own, and the
// GPIOs.

#include <fstream>
#include <thread>

#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

// Fixture whose hub carries a PD device configured at version 0x0105. Each test starts with `pd`
// open through `hub`, so a version still reading 0x0105 later means that no update took effect.
class PdTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        start({{"pd", {{"version", "0x0105"}}}, {"timing", {{"pd_update_ms", 100}}}});
        openHub();
        pd = sim().OpenPDByHub(hub, 0xAC);
        ASSERT_NE(pd, nullptr);
    }

    // Runs the firmware tool through the shell and returns the path it wrote. The file name
    // depends on `version` alone and the tool refuses to overwrite, so a second call with the same
    // version in one test fails unless `extra` carries --force.
    std::filesystem::path makeFirmware(const char* version, const char* extra = "") {
        const auto file = dir / (std::string("fw-") + version + ".bin");
        const std::string command = "'" RHHUB_MKFW_PATH "' --version " + std::string(version) +
                                    " " + extra + " -o '" + file.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }

    uint16_t deviceVersion() {
        uint16_t v = 0;
        EXPECT_EQ(sim().ReadDevVersion(pd, &v), 1);
        return v;
    }

    void* pd = nullptr;
};

// The progress callback is a plain function pointer with no context argument, so what it records
// lives in globals. They outlast a test, which is why `reports` is cleared before each update
// whose progress is checked.
std::vector<int32_t> reports;
std::thread::id reporter;

void TOLVAR_CDECL record(int32_t progress) {
    reports.push_back(progress);
    reporter = std::this_thread::get_id();
}

TEST_F(PdTest, a_fresh_device_runs_its_configured_version) { EXPECT_EQ(deviceVersion(), 0x0105); }

TEST_F(PdTest, only_address_0xAC_opens_a_pd_device_and_the_plain_hub_has_none) {
    EXPECT_EQ(sim().OpenPDByHub(hub, 0xAD), nullptr);
    void* plain = sim().OpenHub(kPlainHub);
    EXPECT_EQ(sim().OpenPDByHub(plain, 0xAC), nullptr);
}

TEST_F(PdTest, the_version_of_a_firmware_file_is_read_from_its_header) {
    uint16_t v = 0;
    EXPECT_EQ(sim().ReadBinVersion(pd, makeFirmware("0x0A0B").c_str(), &v), 1);
    EXPECT_EQ(v, 0x0A0B);
}

TEST_F(PdTest, an_update_reports_progress_from_its_own_thread_then_takes_the_version) {
    reports.clear();
    const auto file = makeFirmware("0x0203", "--size 100000");
    EXPECT_EQ(sim().UpdateDev(pd, file.c_str(), record), 1);
    EXPECT_EQ(reports, (std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_NE(reporter, std::this_thread::get_id());
    EXPECT_EQ(deviceVersion(), 0x0203);

    // The new version outlives the process's view of the world.
    stop();
    start();
    openHub();
    // `pd` still holds the handle from before stop(), so it must be replaced before
    // deviceVersion() reads through it.
    pd = sim().OpenPDByHub(hub, 0xAC);
    EXPECT_EQ(deviceVersion(), 0x0203);
}

TEST_F(PdTest, damaged_firmware_files_are_refused_before_any_progress) {
    const auto good = makeFirmware("0x0300");
    std::ifstream in(good, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    struct Case { const char* name; size_t at; int change; const char* reason; };
    // Each case adds `change` to the single byte at offset `at`: 0 lies in the magic, 8 in the
    // length field, 12 in the checksum and 100 in the payload. A payload change is caught by the
    // checksum, hence the shared reason.
    const Case cases[] = {{"magic", 0, 1, "no TPDF magic"},
                          {"length", 8, 1, "does not match the file's"},
                          {"checksum", 12, 1, "checksum does not match"},
                          {"payload", 100, 1, "checksum does not match"}};
    for (const Case& c : cases) {
        // Starting from the good bytes each time keeps the damage to one byte per file.
        auto damaged = bytes;
        damaged[c.at] = static_cast<char>(damaged[c.at] + c.change);
        const auto file = dir / (std::string(c.name) + ".bin");
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the simulator reads it.
        std::ofstream(file, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        reports.clear();
        uint16_t v = 0;
        EXPECT_EQ(sim().ReadBinVersion(pd, file.c_str(), &v), 0) << c.name;
        EXPECT_EQ(sim().UpdateDev(pd, file.c_str(), record), 0) << c.name;
        EXPECT_TRUE(reports.empty()) << c.name;
        EXPECT_NE(log().find(c.reason), std::string::npos) << c.name;
    }
    EXPECT_EQ(sim().UpdateDev(pd, (dir / "absent.bin").c_str(), record), 0);
    EXPECT_EQ(sim().UpdateDev(pd, nullptr, record), 0);
    EXPECT_EQ(deviceVersion(), 0x0105);
}

TEST_F(PdTest, the_firmware_tool_keeps_an_existing_file_unless_forced) {
    const auto file = makeFirmware("0x0001");
    const std::string again = "'" RHHUB_MKFW_PATH "' --version 2 -o '" + file.string() + "' 2>/dev/null";
    EXPECT_NE(std::system(again.c_str()), 0);
    // The shell accepts arguments after a redirection, so --force still reaches the tool although
    // it follows 2>/dev/null.
    EXPECT_EQ(std::system((again + " --force >/dev/null").c_str()), 0);
    uint16_t v = 0;
    EXPECT_EQ(sim().ReadBinVersion(pd, file.c_str(), &v), 1);
    // The file was made with version 1, so reading 2 shows that the forced run replaced it.
    EXPECT_EQ(v, 2);
}

TEST_F(PdTest, each_gpio_keeps_the_state_last_set) {
    // The state is a number with the level in bit 0 and input as bit 1: input and high give 2 + 1
    // = 3. Setting 0, 1 on GPIO 2 therefore reads back as 1.
    EXPECT_EQ(sim().GpioState(kHub, 4), 3);  // fresh: input, high
    EXPECT_EQ(sim().SetGPIO(pd, 4, 0, 0), 1);
    EXPECT_EQ(sim().SetGPIO(pd, 2, 0, 1), 1);
    EXPECT_EQ(sim().GpioState(kHub, 4), 0);
    EXPECT_EQ(sim().GpioState(kHub, 2), 1);
    EXPECT_EQ(sim().GpioState(kHub, 3), 3);
    EXPECT_EQ(sim().SetGPIO(pd, 8, 0, 0), 0);  // the default device has GPIOs 0 to 7
    EXPECT_EQ(sim().SetGPIO(pd, -1, 0, 0), 0);
    EXPECT_EQ(sim().GpioState(kHub, 8), -1);
}

}  // namespace
}  // namespace RhSimTest
