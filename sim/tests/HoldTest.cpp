// A hub is held by one process at a time, as a device with an exclusive handle: while any
// handle of one process is open on it, another process cannot open it, and learns which
// process has it. Within the process that holds it, the hub opens again and again, as the
// conductor's OpenDevice and its PD operations open it. The hold ends with the last handle or
// with the process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using HoldTest = SimTest;

/// In a fresh process: 0 when hub `inst` opens, 1 when it does not, and then `why` must be in
/// the reason.
int opensElsewhere(SimTest& t, uint32_t inst, const std::string& why = "") {
    return inChild([&] {
        t.start();
        if (sim().OpenHub(inst)) return 0;
        return std::string(sim().LastError()).find(why) != std::string::npos ? 1 : 2;
    });
}

TEST_F(HoldTest, a_hub_open_in_one_process_does_not_open_in_another) {
    start();
    openHub();
    const std::string holder = "hub 101 does not open: it is open in process " + std::to_string(getpid());
    EXPECT_EQ(opensElsewhere(*this, kHub, holder), 1);
    EXPECT_EQ(opensElsewhere(*this, kPlainHub), 0);  // the bench's other hub is free
    sim().CloseDev(hub);
    EXPECT_EQ(opensElsewhere(*this, kHub), 0);
    // That process ended with the hub open: its hold ended with it.
    EXPECT_NE(sim().OpenHub(kHub), nullptr);
}

TEST_F(HoldTest, the_holding_process_opens_its_hub_again_and_again) {
    start();
    void* registers = sim().OpenHub(kHub);
    ASSERT_NE(registers, nullptr);
    ASSERT_EQ(sim().I2CConfig(registers, kChip, 1, 0), 0u);
    // As the conductor does: OpenDevice again without closing, then a PD operation with its
    // own pair of handles, closed when it is done.
    void* again = sim().OpenHub(kHub);
    ASSERT_NE(again, nullptr);
    void* forPd = sim().OpenHub(kHub);
    void* pd = sim().OpenPDByHub(forPd, 0xAC);
    uint16_t version = 0;
    EXPECT_EQ(sim().ReadDevVersion(pd, &version), 1);
    sim().CloseDev(pd);
    sim().CloseDev(forPd);
    uint8_t byte = 0;
    EXPECT_EQ(sim().I2CRead(registers, 0xE3, &byte, 1), 0u);
    EXPECT_EQ(opensElsewhere(*this, kHub, "open in process"), 1);
    sim().CloseDev(again);
    EXPECT_EQ(opensElsewhere(*this, kHub, "open in process"), 1);  // one handle still open
    sim().CloseDev(registers);
    EXPECT_EQ(opensElsewhere(*this, kHub), 0);
}

TEST_F(HoldTest, a_killed_holder_lets_go_of_its_hub) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        start();
        const bool opened = sim().OpenHub(kHub) != nullptr;
        [[maybe_unused]] ssize_t n = write(ready[1], opened ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 'y');
    start();
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(std::string(sim().LastError()).find("open in process " + std::to_string(pid)), std::string::npos);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(sim().OpenHub(kHub), nullptr) << sim().LastError();
}

TEST_F(HoldTest, a_hub_taken_again_shows_what_another_process_left) {
    start();
    openHub();
    chip().w(0x40, 0x11);
    sim().CloseDev(hub);
    ASSERT_EQ(inChild([&] {
                  start();
                  openHub();
                  ChipHost c = chip();
                  c.w(0x40, 0x22);
                  c.prepare();
                  c.program(0x4000, pattern(256, 8));
                  sim().CloseDev(hub);
                  return 0;
              }),
              0);
    // This process still has its world: taking the hub again reads the hub's files afresh.
    openHub();
    EXPECT_EQ(chip().r(0x40), 0x22);
    std::vector<uint8_t> page(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0x4000, page.data(), 256), 0);
    EXPECT_EQ(page, pattern(256, 8));
}

}  // namespace
}  // namespace RhSimTest
