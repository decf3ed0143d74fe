// A production bench: boards plugged in while the station runs, each flashed once per
// appearance in a job of its own, one with a fault, one pulled mid-job, one plugged again.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

constexpr int kBoards = 8;

uint32_t instanceOf(int board) { return 300 + static_cast<uint32_t>(board); }

/// The station's JSON lines so far.
std::vector<nlohmann::json> events(const std::string& out) {
    std::vector<nlohmann::json> list;
    std::istringstream lines(out.substr(0, out.rfind('\n') + 1));  // whole lines only
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '{') list.push_back(nlohmann::json::parse(line));
    }
    return list;
}

size_t count(const std::string& out, const std::string& kind, uint32_t instance = 0) {
    size_t n = 0;
    for (const nlohmann::json& e : events(out)) {
        n += e["event"] == kind && (instance == 0 || e.value("instance", 0u) == instance);
    }
    return n;
}

/// A port of the loopback that no program listens on now.
uint16_t freePort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(sock);
    return ntohs(address.sin_port);
}

/// What `command` prints and its exit status, as the shell gives them.
std::pair<std::string, int> shell(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Station : public E2e {
protected:
    void SetUp() override {
        E2e::SetUp();
        nlohmann::json hubs = nlohmann::json::array();
        for (int b = 1; b <= kBoards; ++b) {
            hubs.push_back({{"inst", instanceOf(b)},
                            {"hw_id", "USB\\VID_FFFF&PID_5411\\BENCH-" + std::to_string(b)},
                            {"plugged", false}});
        }
        hubs[kBoards - 1]["faults"] = {{"stuck_busy", "program"}};  // the bad board of the bench
        configure({{"time_scale", 0.05}, {"hubs", hubs}});
        file("fw.bin", codeLike(0x24000, 9));
        ASSERT_EQ(tolvar({"package", "create", "pkg", "--name", "bench-board", "--firmware-version", "1.0", "--image",
                          "fw.bin", "--variant", "1", "--flash-size", "1M", "--match", "*BENCH-*"},
                         false)
                      .code,
                  0);
    }
    void plug(int board) { ASSERT_EQ(bench({"plug", std::to_string(instanceOf(board))}).code, 0); }
    void unplug(int board) { ASSERT_EQ(bench({"unplug", std::to_string(instanceOf(board))}).code, 0); }
    std::vector<std::string> station(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"station", "pkg", "--allow-unsigned", "--poll-ms", "50"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

}  // namespace

TEST_F(Station, flashes_each_board_as_it_appears_and_reports_every_job) {
    Running run(*this, station({"--json", "--report", "report.json", "--idle-exit", "1"}));
    ASSERT_TRUE(run.waitFor("\"event\":\"station-started\""));
    // Boards 1 to 5 come one after another, each while the ones before still run.
    for (int b = 1; b <= 5; ++b) {
        plug(b);
        ASSERT_TRUE(run.waitUntil([&](const std::string& out) { return count(out, "job-started", instanceOf(b)) == 1; }))
            << b;
    }
    // Board 6 is pulled while its job runs; board 8 has a bad chip.
    plug(6);
    ASSERT_TRUE(run.waitUntil([&](const std::string& out) { return count(out, "job-started", instanceOf(6)) == 1; }));
    unplug(6);
    plug(7);
    plug(8);
    ASSERT_TRUE(run.waitUntil([&](const std::string& out) { return count(out, "job-ended") == 8; })) << run.finish().out;
    // Board 1, passed, is plugged again: a new board, a second job.
    unplug(1);
    ASSERT_TRUE(run.waitUntil([&](const std::string& out) { return count(out, "board-left", instanceOf(1)) == 1; }));
    plug(1);
    ASSERT_TRUE(run.waitUntil([&](const std::string& out) { return count(out, "job-ended") == 9; }));
    for (int b = 1; b <= kBoards; ++b) {
        if (b != 6) unplug(b);
    }
    const Outcome ended = run.finish();
    EXPECT_EQ(ended.code, 1) << ended.err;  // a job failed

    std::map<std::string, int> outcomes;
    for (const nlohmann::json& e : events(ended.out)) {
        if (e["event"] == "job-ended") ++outcomes[e["outcome"].get<std::string>()];
    }
    EXPECT_EQ(outcomes["passed"], 7);  // six boards and the one plugged again
    EXPECT_EQ(outcomes["failed"], 1);
    EXPECT_EQ(outcomes["unplugged"], 1);
    EXPECT_EQ(count(ended.out, "job-started", instanceOf(1)), 2u);
    for (const nlohmann::json& e : events(ended.out)) {
        if (e["event"] == "job-ended" && e["instance"] == instanceOf(8)) {
            EXPECT_EQ(e["exit_code"], 1);
            EXPECT_EQ(e["step"], "write");
            EXPECT_NE(e["message"].get<std::string>().find("did not finish programming"), std::string::npos);
        }
        if (e["event"] == "job-ended" && e["instance"] == instanceOf(6)) {
            EXPECT_EQ(e["exit_code"], 3);
        }
    }

    std::ifstream in(dir_ / "report.json");
    const nlohmann::json report = nlohmann::json::parse(in);
    EXPECT_EQ(report["passed"], 7);
    EXPECT_EQ(report["failed"], 1);
    EXPECT_EQ(report["unplugged"], 1);
    EXPECT_EQ(report["interrupted"], 0);
    ASSERT_EQ(report["jobs"].size(), 9u);
    EXPECT_EQ(report["jobs"][0]["instance"], instanceOf(1));
    EXPECT_FALSE(report["jobs"][0]["started"].is_null());

    // Every job left its history line.
    const nlohmann::json history = tolvar({"history", "--json"}).json();
    EXPECT_EQ(history.size(), 9u);
    for (int b = 1; b <= kBoards; ++b) {
        if (b != 6 && b != 8) {
            EXPECT_EQ(flash(0, 0x24000, instanceOf(b)), codeLike(0x24000, 9)) << b;
        }
    }
}

TEST_F(Station, ctrl_c_stops_taking_boards_and_a_second_one_stops_the_jobs) {
    for (int b = 1; b <= 3; ++b) plug(b);
    Running gentle(*this, station({"--json", "--slots", "2"}));
    ASSERT_TRUE(gentle.waitUntil([&](const std::string& out) { return count(out, "job-started") == 2; }));
    gentle.signal(SIGINT);
    const Outcome finished = gentle.finish();
    EXPECT_EQ(finished.code, 0) << finished.err;  // the two running jobs passed; the third never started
    EXPECT_EQ(count(finished.out, "job-started"), 2u);
    EXPECT_EQ(count(finished.out, "station-stopping"), 1u);

    for (int b = 1; b <= 3; ++b) unplug(b);
    for (int b = 4; b <= 5; ++b) plug(b);
    Running hard(*this, station({"--json"}));
    ASSERT_TRUE(hard.waitUntil([&](const std::string& out) { return count(out, "job-started") == 2; }));
    hard.signal(SIGINT);
    ASSERT_TRUE(hard.waitFor("\"event\":\"station-stopping\""));
    hard.signal(SIGTERM);
    const Outcome stopped = hard.finish();
    EXPECT_EQ(stopped.code, 4) << stopped.err;
    EXPECT_EQ(count(stopped.out, "job-ended"), 2u);
    for (const nlohmann::json& e : events(stopped.out)) {
        if (e["event"] == "job-ended") {
            EXPECT_EQ(e["outcome"], "interrupted");
        }
    }
}

TEST_F(Station, a_board_whose_hub_is_busy_is_tried_again_and_the_dashboard_stream_ends_whole) {
    nlohmann::json hubs = nlohmann::json::array({{{"inst", instanceOf(1)}, {"hw_id", "USB\\VID_FFFF&PID_5411\\BENCH-1"}}});
    configure({{"time_scale", 0.05}, {"hubs", hubs}, {"timing", {{"pd_update_ms", 400000}}}});
    // Another job holds the hub while the station starts: a PD update of twenty seconds, ended
    // (killed) once the station has found the hub busy, however slowly the station started.
    Running holder(*this, {"--events", "pd", "update", firmware("pd.bin", 0x0300), "--device", std::to_string(instanceOf(1))});
    ASSERT_TRUE(holder.waitFor("\"event\":\"progress\""));
    const std::string port = std::to_string(freePort());
    Running run(*this, station({"--json", "--count", "1", "--web", "127.0.0.1:" + port}));
    ASSERT_TRUE(run.waitFor("\"event\":\"job-started\""));
    // A browser's view of the events, as curl streams them, until the station ends.
    auto stream = std::async(std::launch::async, [&] {
        return shell("curl -sS -N --max-time 60 http://127.0.0.1:" + port + "/events");
    });
    ASSERT_TRUE(run.waitFor("\"event\":\"job-retrying\""));
    holder.signal(SIGKILL);
    holder.finish();
    const Outcome ended = run.finish();
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_GE(count(ended.out, "job-started"), 2u);
    EXPECT_EQ(count(ended.out, "job-retrying"), count(ended.out, "job-started") - 1);
    ASSERT_EQ(count(ended.out, "job-ended"), 1u);  // only the last try's outcome
    for (const nlohmann::json& e : events(ended.out)) {
        if (e["event"] == "job-retrying") {
            EXPECT_EQ(e["exit_code"], 5);
            EXPECT_NE(e["message"].get<std::string>().find("is busy"), std::string::npos) << e;
        }
        if (e["event"] == "job-ended") {
            EXPECT_EQ(e["outcome"], "passed");
        }
    }
    const auto [events, status] = stream.get();
    EXPECT_EQ(status, 0) << events;  // the stream ended with its closing chunk, not cut (18)
    EXPECT_NE(events.find("\"event\":\"station-ended\""), std::string::npos) << events;
}

TEST_F(Station, a_terminal_shows_each_board_with_its_number_and_the_hubs_left_alone) {
    plug(1);
    plug(2);
    const Outcome run = tolvarOnTerminal(station({"--match", "*BENCH-1", "--count", "1"}));
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("board slot hub      identifier"), std::string::npos) << run.out;
    // Hub 302 is not one --match takes: its row says so, as a log's line would.
    EXPECT_NE(run.out.find("2     -    302      USB\\VID_FFFF&PID_5411\\B~-"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("left alone: its identifi~"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1     0    301"), std::string::npos) << run.out;
    // No yield before a board has ended; a running board's result has no stray ": ".
    EXPECT_NE(run.out.find("0 passed, 0 failed, 0 unplugged, 0 interrupted; yield \xE2\x80\x93"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("1 passed, 0 failed, 0 unplugged, 0 interrupted; yield 100.0 %"), std::string::npos);
    EXPECT_EQ(run.out.find("  : "), std::string::npos) << run.out;
}

TEST_F(Station, count_stops_after_that_many_boards_and_a_log_gets_a_line_per_event) {
    for (int b = 1; b <= 3; ++b) plug(b);
    const Outcome run = tolvar(station({"--count", "2", "--slots", "1"}));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("station for bench-board 1.0, 1 slot(s); waiting for boards\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("board 1 (hub 301): job started in slot 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("board 2 (hub 302): passed (exit 0): Done: bench-board 1.0 installed on hub 302"),
              std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("(hub 303): job started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("taking no more boards: 2 board(s) taken (--count)\n"), std::string::npos);
    EXPECT_NE(run.out.find("station done: 2 passed, 0 failed"), std::string::npos);

    // A package that is not for the boards: each is seen and left alone.
    const Outcome none = tolvar(station({"--match", "*NO-SUCH*", "--idle-exit", "0"}));
    EXPECT_NE(none.out.find("left alone: its identifier and path match none of --match"), std::string::npos) << none.out;
}

}  // namespace Tolvar::cli::e2e
