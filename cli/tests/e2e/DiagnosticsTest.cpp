// What the tool says when the hub library, a chip or the simulator's files are not as they
// should be: one line naming the cause, the exit code that fits, and no hang.

#include <sys/stat.h>

#include <fstream>

#include "Harness.h"

namespace Tolvar::cli::e2e {

TEST_F(E2e, a_missing_hub_library_one_without_an_entry_point_and_one_that_does_not_start_are_told_apart) {
    const std::string missing = (dir_ / "nowhere" / "RhHubAPI.dll").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--hub-library", missing, "devices"},
         "tolvar: cannot load the hub library '" + missing + "' named with --hub-library (--verbose shows why it failed)\n"},
        {{"--hub-library", TOLVAR_E2E_FAKEHUB_NO_CLOCK, "devices"},
         std::string("tolvar: the hub library '") + TOLVAR_E2E_FAKEHUB_NO_CLOCK +
             "' lacks the entry point RH_ChangeMCUClk: it is not a hub library this tool can drive, or a version "
             "too old; use the hub vendor's RhHubAPI.dll\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = tolvar(c.args, false);
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.err, c.message);
    }
    // The simulator refuses a configuration it does not know: it loads, but does not start.
    std::ofstream(config_) << R"({"colour": "red"})";
    const Outcome refused = tolvar({"devices"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("tolvar: the hub library RhHubAPI.dll loaded but did not initialise (RH_InitLib failed)"),
              std::string::npos) << refused.err;
}

TEST_F(E2e, a_reset_of_a_hub_without_a_chip_fails_and_identifiers_cannot_steer_the_terminal) {
    configure({{"hubs", {{{"inst", 5}, {"chip", false}, {"hw_id", "USB\\VID_FFFF&PID_5411\\\x1b[31mRED\x07"}}}}});
    const Outcome reset = tolvar({"reset"});
    EXPECT_EQ(reset.code, 1) << reset.out;
    EXPECT_NE(reset.err.find("tolvar: the chip did not take the reset"), std::string::npos) << reset.err;
    const Outcome listed = tolvar({"devices"});
    EXPECT_NE(listed.out.find("USB\\VID_FFFF&PID_5411\\\\x1B[31mRED\\x07"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(tolvar({"devices", "--json"}).json()["hubs"][0]["hw_id"], "USB\\VID_FFFF&PID_5411\\\x1b[31mRED\x07");
}

TEST_F(E2e, a_state_file_that_is_no_file_of_the_simulators_is_refused_at_once) {
    const std::filesystem::path state = dir_ / "state";
    const std::filesystem::path file = state / "hub-101-USB_VID_FFFF_PID_5411_TOLVAR-SIM-101.state";
    const std::string image = this->file("fw.bin", codeLike(0x1000, 3));
    const std::function<void()> damages[] = {
        [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
        [&] { std::filesystem::create_directories(file); },
        [&] {
            std::ofstream out(file, std::ios::binary);
            out.seekp((std::streamoff{2} << 30) - 1);
            out.put('\0');
        },
    };
    for (const auto& damage : damages) {
        std::filesystem::remove_all(state);
        std::filesystem::create_directories(state);
        damage();
        const Outcome run = tolvar({"flash", image, "--variant", "1"});
        EXPECT_EQ(run.code, 3) << run.err;
        EXPECT_NE(run.err.find("tolvar: hub 101 does not open"), std::string::npos) << run.err;
    }
    // A state folder that cannot be made: the chip's state could not be kept, so the hub does
    // not open (a job that passed would leave a blank chip to the next process).
    std::ofstream(dir_ / "plain-file") << "x";
    configure({{"state_dir", (dir_ / "plain-file" / "state").string()}});
    const Outcome unwritable = tolvar({"flash", image, "--variant", "1"});
    EXPECT_EQ(unwritable.code, 3) << unwritable.err;
}

}  // namespace Tolvar::cli::e2e
