// A hub's state outlives the process: another process opening the same hub finds the same
// chip. A state file is replaced atomically, so a process killed while saving leaves the old
// state or the new one, never a torn file, and a file is rewritten only when the state changed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "isp/Crc8.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using PersistenceTest = SimTest;

/// Runs `work` in a child process and returns its exit status.
template <class Work>
int inChild(Work work) {
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint8_t flashByte(uint32_t address) {
    uint8_t byte = 0;
    EXPECT_EQ(sim().ReadFlash(kHub, address, &byte, 1), 0) << sim().LastError();
    return byte;
}

TEST_F(PersistenceTest, a_second_process_finds_the_chip_the_first_left) {
    const auto data = pattern(256, 0x77);
    const int status = inChild([&] {
        start();
        openHub();
        ChipHost c = chip();
        c.prepare();
        c.program(0x10000, data);
        sim().CloseDev(hub);  // leaving the hub saves it
    });
    ASSERT_EQ(status, 0);

    start();  // this process had not loaded the hub: it reads the child's state file
    openHub();
    ChipHost c = chip();
    std::vector<uint8_t> bank(0x10000, 0xFF);
    std::copy(data.begin(), data.end(), bank.begin());
    EXPECT_EQ(c.crc(0x10000, 0x1FFFF), hostCrc(bank));
    // The chip stayed powered: ISP mode and the released protections are still there.
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);
    c.program(0x10100, std::array<uint8_t, 1>{0x00});
    EXPECT_EQ(flashByte(0x10100), 0x00);
}

TEST_F(PersistenceTest, a_state_file_is_written_only_when_the_state_changed) {
    start();
    openHub();
    chip().prepare();
    sim().CloseDev(hub);
    const auto written = std::filesystem::last_write_time(stateFile());
    stop();

    start();
    openHub();
    chip().r(0x6F);  // a look changes nothing
    sim().CloseDev(hub);
    ASSERT_EQ(sim().Flush(), 0);
    EXPECT_EQ(std::filesystem::last_write_time(stateFile()), written);
}

TEST_F(PersistenceTest, a_process_dying_in_mid_save_leaves_the_old_state) {
    start();
    openHub();
    chip().prepare();
    chip().program(0, std::array<uint8_t, 1>{0x11});
    sim().CloseDev(hub);
    const auto before = readFile(stateFile());
    stop();

    const int status = inChild([&] {
        start({{"faults", {{"save_crash_after_bytes", before.size() / 2}}}});
        openHub();
        chip().program(0, std::array<uint8_t, 1>{0x00});
        sim().CloseDev(hub);  // dies halfway through writing the new state
    });
    EXPECT_EQ(status, 86);
    EXPECT_EQ(readFile(stateFile()), before);
    start();
    EXPECT_EQ(flashByte(0), 0x11);
}

TEST_F(PersistenceTest, a_process_killed_at_any_moment_leaves_a_whole_state) {
    // The child saves a new generation again and again; it is killed at random moments, and
    // every time the state file holds one whole generation: every byte of the page alike.
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            start();
            openHub();
            ChipHost c = chip();
            c.prepare();
            for (int generation = 0;; ++generation) {
                c.erase(0);
                c.program(0, std::vector<uint8_t>(256, static_cast<uint8_t>(generation)));
                sim().Flush();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!std::filesystem::exists(stateFile())) continue;  // killed before the first save
        start();
        std::vector<uint8_t> page(256);
        ASSERT_EQ(sim().ReadFlash(kHub, 0, page.data(), 256), 0) << sim().LastError();
        EXPECT_EQ(std::count(page.begin(), page.end(), page[0]), 256) << "round " << round;
        stop();
    }
}

TEST_F(PersistenceTest, a_damaged_state_file_is_refused_and_left_alone) {
    start();
    openHub();
    chip().prepare();
    sim().CloseDev(hub);
    stop();
    auto bytes = readFile(stateFile());
    bytes[bytes.size() / 2] ^= 0x01;
    std::ofstream(stateFile(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));

    start();
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(std::string(sim().LastError()).find("checksum does not match"), std::string::npos);
    EXPECT_EQ(readFile(stateFile()), bytes);
}

TEST_F(PersistenceTest, state_file_names_keep_only_safe_characters) {
    start({{"hubs", {{{"inst", 5}, {"hw_id", "../../etc/x\\y:z*?"}}}}});
    openHub(5);
    chip().w(0x64, 0x01);
    ASSERT_EQ(sim().UnInitLib(), 1);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"hub-5-______etc_x_y_z__.state"});
}

}  // namespace
}  // namespace RhSimTest
