// The tool under interruption and concurrency: Ctrl-C and its kin stop a job between two pages
// with one line and exit 4, a closed pipe does not stop it, and two jobs never share a hub.

#include <csignal>
#include <fstream>

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

/// The one line of an interrupted job, in whichever step of bank 1 or 2 the interrupt came.
bool interruptedLine(std::string line) {
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.erase(line.size() - 2, 1);
    for (const char* step : {"erasing", "writing", "proving"}) {
        for (const char* bank : {"1", "2"}) {
            if (line == std::string("tolvar: interrupted while ") + step + " bank " + bank +
                            ": the flash is incomplete; run the same command again\n") {
                return true;
            }
        }
    }
    return false;
}

class Safety : public E2e {
protected:
    void SetUp() override {
        E2e::SetUp();
        // Slow enough that a job is still running when the test acts on it.
        configure({{"time_scale", 0.1}});
        image_ = codeLike(3 * 0x10000, 21);
        path_ = file("fw.bin", image_);
    }

    std::vector<std::string> flashArgs() const { return {"flash", path_, "--variant", "1", "--flash-size", "1M"}; }

    std::vector<uint8_t> image_;
    std::string path_;
};

}  // namespace

TEST_F(Safety, an_interrupt_stops_the_job_between_pages_and_a_rerun_finishes_it) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        configure({{"time_scale", 0.1}, {"state_dir", (dir_ / ("state-" + std::to_string(signal))).string()}});
        Running job(*this, flashArgs());
        ASSERT_TRUE(job.waitFor("bank 0 0x000000-0x00FFFF  256 pages written")) << signal;
        job.signal(signal);
        const Outcome stopped = job.finish();
        EXPECT_EQ(stopped.code, 4) << signal << ": " << stopped.err;
        const size_t line = stopped.err.rfind("tolvar: interrupted while");
        ASSERT_NE(line, std::string::npos) << stopped.err;
        EXPECT_TRUE(interruptedLine(stopped.err.substr(line))) << signal << ": " << stopped.err.substr(line);
        // Bank 0 was written and proven; bank 2 never was.
        EXPECT_EQ(flash(0, 0x10000), std::vector<uint8_t>(image_.begin(), image_.begin() + 0x10000)) << signal;
        EXPECT_NE(flash(0x20000, 0x10000), std::vector<uint8_t>(image_.begin() + 0x20000, image_.end())) << signal;

        const Outcome rerun = tolvar(join({flashArgs(), {"--skip-matching"}}));
        ASSERT_EQ(rerun.code, 0) << rerun.err;
        EXPECT_NE(rerun.out.find("bank 0 0x000000-0x00FFFF  already holds the image"), std::string::npos) << rerun.out;
        EXPECT_EQ(flash(0, image_.size()), image_);
    }
}

TEST_F(Safety, an_interrupt_on_a_terminal_clears_the_bar_and_a_second_one_ends_the_process) {
    Running job(*this, flashArgs(), true);
    ASSERT_TRUE(job.waitFor("bank 0 0x000000-0x00FFFF"));
    job.signal(SIGINT);
    const Outcome stopped = job.finish();
    EXPECT_EQ(stopped.code, 4);
    const size_t at = stopped.out.rfind("tolvar: interrupted");
    ASSERT_NE(at, std::string::npos) << stopped.out;
    EXPECT_TRUE(interruptedLine(stopped.out.substr(at))) << stopped.out.substr(at);

    Running twice(*this, flashArgs());
    ASSERT_TRUE(twice.waitFor("Flashing"));
    // Two signals of one kind sent at once arrive as one; two kinds are two interrupts.
    twice.signal(SIGINT);
    twice.signal(SIGTERM);
    const int code = twice.finish().code;
    EXPECT_TRUE(code == 128 + SIGTERM || code == 128 + SIGINT) << code;  // ended by the second one
}

TEST_F(Safety, an_interrupt_ends_a_job_whose_chip_stays_busy_in_its_wait) {
    // The chip never finishes a CRC (the survey of the banks outside the image waits on it) or a
    // command (variant 2 waits for none in its preparation: the erase of a written bank waits).
    // The library's waits run at a twentieth of their length, so a wait that the interrupt did
    // not reach would still run on for more than a second and end the job as failed.
    libraryTimeScale_ = 0.05;
    struct Case {
        const char* stuck;
        int variant;
        const char* phase;
        const char* line;
    } cases[] = {
        {"crc", 1, "\"phase\":\"surveying\"",
         "interrupted while reading the banks outside the image: the flash is incomplete; run the same command "
         "again"},
        {"command", 2, "\"phase\":\"erasing\"",
         "interrupted while erasing bank 0: the flash is incomplete; run the same command again"},
    };
    const std::string page = file("page.bin", codeLike(0x100, 23));
    for (const Case& c : cases) {
        const std::string state = (dir_ / (std::string("state-") + c.stuck)).string();
        configure({{"time_scale", 0.05}, {"state_dir", state}, {"chip", {{"variant", c.variant}}}});
        std::vector<std::string> args = {"flash", page, "--variant", std::to_string(c.variant), "--flash-size", "1M"};
        if (c.variant == 2) args.insert(args.end(), {"--pin-share", "0x101C", "--gpo-value", "0x1041"});
        ASSERT_EQ(tolvar(join({{"--quiet"}, args})).code, 0);  // a written part: its banks need their erases
        configure({{"time_scale", 0.05}, {"state_dir", state}, {"chip", {{"variant", c.variant}}},
                   {"faults", {{"stuck_busy", c.stuck}}}});
        const std::string log = (dir_ / (std::string("history-") + c.stuck + ".jsonl")).string();
        Running job(*this, join({{"--events", "--log", log}, args}));
        ASSERT_TRUE(job.waitFor(c.phase)) << c.stuck;
        job.signal(SIGINT);
        const Outcome stopped = job.finish();
        EXPECT_EQ(stopped.code, 4) << c.stuck << ": " << stopped.out;
        EXPECT_NE(stopped.out.find(std::string("\"error\":\"") + c.line + "\""), std::string::npos)
            << c.stuck << ": " << stopped.out.substr(stopped.out.rfind('\n', stopped.out.size() - 2));
        std::ifstream history(log);
        std::string line, record;
        while (std::getline(history, line)) record = line;  // the job's end record comes last
        EXPECT_EQ(nlohmann::json::parse(record)["outcome"], "interrupted") << record;
    }
    // So does an erase, whose proof waits on the CRC.
    configure({{"time_scale", 0.05}, {"faults", {{"stuck_busy", "crc"}}}});
    Running erase(*this, {"erase", "0", "--variant", "1"}, true);
    ASSERT_TRUE(erase.waitFor("Erasing bank 0"));
    erase.signal(SIGINT);
    const Outcome stopped = erase.finish();
    EXPECT_EQ(stopped.code, 4) << stopped.out;
    EXPECT_NE(stopped.out.find("tolvar: interrupted while erasing bank 0: the bank may be erased in part; run the same "
                               "command again"),
              std::string::npos)
        << stopped.out;
}

TEST_F(Safety, a_flash_killed_after_it_changed_the_chip_leaves_its_start_in_the_history) {
    Running job(*this, flashArgs());
    ASSERT_TRUE(job.waitFor("bank 0 0x000000-0x00FFFF  256 pages written"));
    job.signal(SIGKILL);  // as a power cut: nothing of the tool runs any more
    EXPECT_EQ(job.finish().code, 128 + SIGKILL);
    ASSERT_EQ(tolvar(flashArgs()).code, 0);

    const Outcome listed = tolvar({"history"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const size_t killed = listed.out.find("flash  hub 101  -  interrupted (no end recorded)\n");
    const size_t rerun = listed.out.find("flash  hub 101  -  done (0)                       Done: 3 bank(s)");
    EXPECT_NE(killed, std::string::npos) << listed.out;
    EXPECT_LT(killed, rerun) << listed.out;
    const nlohmann::json records = tolvar({"history", "--json"}).json();
    ASSERT_EQ(records.size(), 2u) << records.dump(1);
    const nlohmann::json& start = records[0];
    EXPECT_EQ(start["record"], "start");
    EXPECT_EQ(start["outcome"], "interrupted (no end recorded)");
    EXPECT_EQ(start["exit_code"], nullptr);
    EXPECT_EQ(start["hub"]["instance"], kHub);
    EXPECT_EQ(start["files"][0]["path"], path_);
    EXPECT_EQ(start["job_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(records[1]["record"], "end");
    EXPECT_NE(records[1]["job_id"], start["job_id"]);
}

TEST_F(Safety, a_reader_that_goes_away_does_not_stop_the_job) {
    // As `tolvar flash ... | head -1`: the reader takes the first line and closes the pipe.
    Running job(*this, flashArgs());
    ASSERT_TRUE(job.waitFor("\n"));
    job.closeStdout();
    const Outcome done = job.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(flash(0, image_.size()), image_);
}

TEST_F(Safety, a_second_job_on_the_same_hub_is_busy_or_waits_for_the_first) {
    // A first job long enough to still hold the hub while the others try it.
    const std::string big = file("big.bin", codeLike(6 * 0x10000, 22));
    Running first(*this, {"flash", big, "--variant", "1", "--flash-size", "1M"});
    ASSERT_TRUE(first.waitFor("Flashing"));
    const Outcome busy = tolvar(flashArgs());
    EXPECT_EQ(busy.code, 5) << busy.err;
    EXPECT_EQ(busy.err, "tolvar: hub 101 is busy: process " + std::to_string(first.pid()) +
                            " is running a job on it; wait for it to finish, or give --wait-lock SECONDS\n");
    const nlohmann::json doc = tolvar(join({{"--json"}, flashArgs()})).json();
    EXPECT_EQ(doc["exit_code"], 5);
    EXPECT_EQ(doc["step"], "lock");
    EXPECT_EQ(first.finish().code, 0);

    // Told to wait, the second job runs once the first is done.
    Running again(*this, flashArgs());
    ASSERT_TRUE(again.waitFor("Flashing"));
    const Outcome waited = tolvar({"--wait-lock", "100000", "verify", path_, "--variant", "1"});
    EXPECT_EQ(waited.code, 0) << waited.err;
    EXPECT_EQ(again.finish().code, 0);
}

}  // namespace Tolvar::cli::e2e
