// A hub's state outlives the process, as a real chip's does: the flash and its status registers
// are on disk the moment an erase, a program or a status write takes effect, so a process
// killed in the middle of a job leaves exactly the pages it programmed; the registers a powered
// chip keeps go to the state file when the host leaves the hub, which is replaced atomically.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "isp/Crc8.h"
#include "sim/Firmware.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using PersistenceTest = SimTest;
using Step = ChipHost::Step;

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> flashBytes(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(sim().ReadFlash(kHub, address, bytes.data(), length), 0) << sim().LastError();
    return bytes;
}

std::vector<std::string> stateFolder(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(PersistenceTest, a_second_process_finds_the_chip_the_first_left) {
    const auto data = pattern(256, 0x77);
    const int status = inChild([&] {
        start();
        openHub();
        ChipHost c = chip();
        c.prepare();
        c.program(0x10000, data);
        sim().CloseDev(hub);  // leaving the hub saves its registers
        return 0;
    });
    ASSERT_EQ(status, 0);

    start();  // this process had not loaded the hub: it reads the child's files
    openHub();
    ChipHost c = chip();
    std::vector<uint8_t> bank(0x10000, 0xFF);
    std::copy(data.begin(), data.end(), bank.begin());
    EXPECT_EQ(c.crc(0x10000, 0x1FFFF), hostCrc(bank));
    // The chip stayed powered: ISP mode and the released protections are still there.
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);
    c.program(0x10100, std::array<uint8_t, 1>{0x00});
    EXPECT_EQ(flashBytes(0x10100, 1)[0], 0x00);
}

TEST_F(PersistenceTest, a_killed_job_leaves_exactly_the_pages_programmed_so_far) {
    // An old image fills bank 1; a job erases it and has written 40 pages of the new one when
    // its process is killed.
    constexpr int kWritten = 40;
    start();
    openHub();
    chip().prepare();
    for (uint32_t page = 0; page < 256; ++page) chip().program(0x10000 + page * 256, pattern(256, 0xA0));
    sim().CloseDev(hub);
    stop();

    int progress[2];
    int never[2];
    ASSERT_EQ(pipe(progress), 0);
    ASSERT_EQ(pipe(never), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        start();
        openHub();
        ChipHost c = chip();
        c.prepare();
        c.erase(1);
        for (int page = 0; page < 256; ++page) {
            if (page == kWritten) {
                char byte;
                [[maybe_unused]] ssize_t n = read(never[0], &byte, 1);  // killed while it waits
            }
            c.program(0x10000 + page * 256, pattern(256, static_cast<uint8_t>(page)));
            [[maybe_unused]] ssize_t n = write(progress[1], "p", 1);
        }
        _exit(0);
    }
    for (int page = 0; page < kWritten; ++page) {
        char byte;
        ASSERT_EQ(read(progress[0], &byte, 1), 1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    start();
    std::vector<uint8_t> expected(0x10000, 0xFF);
    for (int page = 0; page < kWritten; ++page) {
        const auto data = pattern(256, static_cast<uint8_t>(page));
        std::copy(data.begin(), data.end(), expected.begin() + page * 256);
    }
    EXPECT_EQ(flashBytes(0x10000, 0x10000), expected);
    // The job's status write was kept too: the next host programs without clearing the block
    // protection again, although the killed process never left the hub.
    openHub();
    ChipHost c = chip();
    c.prepare(Step::Software);
    c.program(0x10000 + kWritten * 256, std::array<uint8_t, 1>{0x5A});
    EXPECT_EQ(flashBytes(0x10000 + kWritten * 256, 1)[0], 0x5A);
}

TEST_F(PersistenceTest, a_process_killed_at_any_moment_leaves_a_part_that_opens) {
    // The child erases and programs one page again and again, and is killed at random moments;
    // every time the next process opens the hub and finds that page erased or programmed
    // whole: every byte of it alike.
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
        start();
        void* again = sim().OpenHub(kHub);
        ASSERT_NE(again, nullptr) << "round " << round << ": " << sim().LastError();
        const auto page = flashBytes(0, 256);
        EXPECT_EQ(std::count(page.begin(), page.end(), page[0]), 256) << "round " << round;
        stop();
    }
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

TEST_F(PersistenceTest, a_process_dying_in_mid_save_leaves_the_old_registers) {
    start();
    openHub();
    chip().w(0x64, 0x11);
    sim().CloseDev(hub);
    const auto before = readFile(stateFile());
    stop();

    const int status = inChild([&] {
        start({{"faults", {{"save_crash_after_bytes", before.size() / 2}}}});
        openHub();
        chip().w(0x64, 0x22);
        sim().CloseDev(hub);  // dies halfway through writing the new state
        return 0;
    });
    EXPECT_EQ(status, 86);
    EXPECT_EQ(readFile(stateFile()), before);
    start();
    openHub();
    EXPECT_EQ(chip().r(0x64), 0x11);
    // The half-written temporary file went when the hub was held again.
    for (const std::string& name : stateFolder(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(PersistenceTest, state_file_names_keep_only_safe_characters) {
    start({{"hubs", {{{"inst", 5}, {"hw_id", "../../etc/x\\y:z*?"}}}}});
    openHub(5);
    chip().w(0x64, 0x01);
    ASSERT_EQ(sim().UnInitLib(), 1);
    EXPECT_EQ(stateFolder(dir), (std::vector<std::string>{"hub-5-______etc_x_y_z__.flash",
                                                         "hub-5-______etc_x_y_z__.lock",
                                                         "hub-5-______etc_x_y_z__.state"}));
}

TEST_F(PersistenceTest, a_fresh_flash_takes_no_disk_space_for_its_erased_blocks) {
    start({{"chip", {{"variant", 4}, {"flash_size", 256 << 20}}}});
    openHub();
    ChipHost c(hub, 4, true);
    c.prepare();
    c.erase(0x0FF);  // the last block, already erased: nothing to write
    c.program(0x0FFFFF00, pattern(256, 1));
    EXPECT_EQ(std::filesystem::file_size(hubFile(".flash")), 4096u + (256u << 20));
    struct stat st {};
    ASSERT_EQ(stat(hubFile(".flash").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // one page written, the rest a hole
    EXPECT_EQ(flashBytes(0x0FFFFF00, 256), pattern(256, 1));
}

/// A state file as the first revision of the simulator wrote it: registers, status registers
/// and the flash (a bitmap of 4 KiB chunks, then the chunks that hold data) in one file.
std::vector<uint8_t> firstRevisionState(uint32_t flashSize, uint32_t chunk, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = {'T', 'V', 'S', 'I', 'M', 'H', 'U', 'B', 1, 0, 0, 0, 0x03};
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(flashSize);
    b.push_back(1);  // ISP mode
    b.insert(b.end(), {0x00, 0x02, 0x60});
    std::array<uint8_t, 256> registers{};
    registers[0x62] = 0x06;
    registers[0xE3] = 0x14;
    b.insert(b.end(), registers.begin(), registers.end());
    u32(1);
    b.insert(b.end(), {0x0A, 0x10, 0xA1});
    std::vector<uint8_t> used(flashSize / 4096 / 8);
    used[chunk / 8] |= static_cast<uint8_t>(1u << (chunk % 8));
    b.insert(b.end(), used.begin(), used.end());
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0x03, 0x02, 8, 0, 0, 0});  // PD version 0x0203, 8 GPIOs
    for (int i = 0; i < 8; ++i) b.insert(b.end(), {1, 1});
    u32(RhSim::crc32(b));
    return b;
}

TEST_F(PersistenceTest, a_first_revision_state_file_moves_its_flash_into_the_flash_file) {
    const auto data = pattern(4096, 0x31);
    std::filesystem::create_directories(dir / "state");
    const auto old = firstRevisionState(1 << 20, 2, data);
    std::ofstream(stateFile(), std::ios::binary).write(reinterpret_cast<const char*>(old.data()),
                                                       static_cast<std::streamsize>(old.size()));
    start();
    EXPECT_EQ(flashBytes(0x2000, 4096), data);  // a look creates nothing
    EXPECT_FALSE(std::filesystem::exists(hubFile(".flash")));
    openHub();
    EXPECT_EQ(flashBytes(0x2000, 4096), data);
    EXPECT_TRUE(std::filesystem::exists(hubFile(".flash")));
    ChipHost c = chip();
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);  // its registers came along
    c.program(0x3000, std::array<uint8_t, 1>{0x00});  // protections as saved: released
    EXPECT_EQ(flashBytes(0x3000, 1)[0], 0x00);
    sim().CloseDev(hub);
    const auto now = readFile(stateFile());
    EXPECT_EQ(now[8], 2);  // rewritten in the current revision, without the flash
    EXPECT_LT(now.size(), 2048u);
}

}  // namespace
}  // namespace RhSimTest
