// The simulator across processes on Windows, where its file calls are Win32's: a hub is held
// by one process (LockFileEx) until that process ends, however it ends; the flash a killed
// holder programmed is in the flash file; the bench file unplugs a hub under an open handle;
// a folder in a state file's place is refused. The test program is also the other process:
// started with --hold, it opens a hub, programs a page and waits to be killed.

#include <windows.h>

#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

constexpr uint32_t kHeldPage = 0x3000;

/// The other process: holds hub 101 of `config` with a page programmed, then signals `ready`.
int holdHub(const char* config, const char* ready) {
    if (sim().LoadConfigFile(config) != 0 || !sim().InitLib()) return 2;
    void* hub = sim().OpenHub(kHub);
    if (!hub || sim().I2CConfig(hub, kChip, 1, 0) != 0) return 3;
    ChipHost c(hub, 1);
    c.prepare();
    c.program(kHeldPage, pattern(256, 9));
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (!event || !SetEvent(event)) return 4;
    Sleep(INFINITE);
    return 0;
}

class WindowsProcessTest : public SimTest {
protected:
    /// Starts this program as the holding process and waits until it holds the hub.
    PROCESS_INFORMATION startHolder() {
        const std::string name = "rhhub-sim-test-ready-" + std::to_string(GetCurrentProcessId());
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" --hold \"" + configFile().wstring() +
                            L"\" " + std::filesystem::path(name).wstring();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &child));
        HANDLE either[] = {ready, child.hProcess};
        EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, 60000), WAIT_OBJECT_0) << "the holder did not start";
        CloseHandle(ready);
        return child;
    }

    static void kill(PROCESS_INFORMATION& child) {
        TerminateProcess(child.hProcess, 9);
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
};

TEST_F(WindowsProcessTest, a_hub_is_held_by_one_process_and_a_killed_holder_leaves_its_flash) {
    PROCESS_INFORMATION holder = startHolder();
    start();
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(std::string(sim().LastError()).find("hub 101 does not open: it is open in process " +
                                                  std::to_string(holder.dwProcessId)),
              std::string::npos)
        << sim().LastError();
    EXPECT_NE(sim().OpenHub(kPlainHub), nullptr);  // the bench's other hub is free
    kill(holder);
    openHub();  // the hold ended with its process
    std::vector<uint8_t> page(256);
    ASSERT_EQ(sim().ReadFlash(kHub, kHeldPage, page.data(), 256), 0) << sim().LastError();
    EXPECT_EQ(page, pattern(256, 9));
}

TEST_F(WindowsProcessTest, an_unplugged_hub_fails_its_open_handles_until_opened_anew) {
    configFile();
    start();
    openHub();
    std::string out;
    ASSERT_EQ(benchTool("list", &out), 0) << out;
    EXPECT_NE(out.find("(open in process " + std::to_string(GetCurrentProcessId()) + ")"), std::string::npos) << out;
    ASSERT_EQ(benchTool("unplug 101", &out), 0) << out;
    uint8_t byte = 0;
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 6u);
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    ASSERT_EQ(benchTool("plug 101", &out), 0) << out;
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 6u);
    openHub();
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 0u);
}

TEST_F(WindowsProcessTest, a_folder_in_a_state_files_place_is_refused_once) {
    std::filesystem::create_directories(stateFile());
    StderrCapture err;
    start();
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(std::string(sim().LastError()).find("refused: it is a folder, not a file"), std::string::npos)
        << sim().LastError();
    EXPECT_EQ(occurrences(err.text(), "does not open"), 1u) << err.text();
}

}  // namespace
}  // namespace RhSimTest

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--hold") return RhSimTest::holdHub(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
