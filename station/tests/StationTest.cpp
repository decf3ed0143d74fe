#include "station/Station.h"

#include <map>

#include <gtest/gtest.h>

namespace Tolvar::station {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

/// A job whose lines and end the test decides.
struct FakeJob final : Job {
    std::vector<std::string>* lines;
    std::optional<int>* code;
    bool* interrupted;
    std::vector<std::string> readLines() override {
        std::vector<std::string> out;
        out.swap(*lines);
        return out;
    }
    std::optional<int> exitCode() override { return *code; }
    void interrupt() override { *interrupted = true; }
};

/// A bench of hubs that the test plugs and unplugs, and the jobs the station started on it.
class Bench : public ::testing::Test {
protected:
    struct JobState {
        std::vector<std::string> lines;
        std::optional<int> code;
        bool interrupted = false;
    };

    void plug(uint32_t instance, const std::string& id = "") {
        job::HubRecord hub;
        hub.instance = instance;
        hub.type = 2;
        hub.hwId = id.empty() ? "USB\\VID_FFFF&PID_5411\\BOARD-" + std::to_string(instance) : id;
        hubs_.push_back(hub);
    }
    void unplug(uint32_t instance) {
        hubs_.erase(std::remove_if(hubs_.begin(), hubs_.end(), [&](const job::HubRecord& h) { return h.instance == instance; }),
                    hubs_.end());
    }
    Station& station(StationOptions options = {}) {
        station_ = std::make_unique<Station>(
            std::move(options), [this] { return hubs_; },
            [this](const job::HubRecord& hub) {
                started_.push_back(hub.instance);
                JobState& state = jobs_[hub.instance].emplace_back();
                auto job = std::make_unique<FakeJob>();
                job->lines = &state.lines;
                job->code = &state.code;
                job->interrupted = &state.interrupted;
                return job;
            },
            [this](const nlohmann::json& e) { events_.push_back(e["event"].get<std::string>()); });
        return *station_;
    }
    void poll() {
        now_ += milliseconds(500);
        station_->poll(now_);
    }
    JobState& lastJob(uint32_t instance) { return jobs_[instance].back(); }
    std::string state(uint32_t boardId) const {
        return station_->state(now_)["boards"][boardId - 1]["state"].get<std::string>();
    }

    std::vector<job::HubRecord> hubs_;
    std::unique_ptr<Station> station_;
    std::vector<uint32_t> started_;
    std::map<uint32_t, std::vector<JobState>> jobs_;
    std::vector<std::string> events_;
    Clock::time_point now_ = Clock::now();
};

}  // namespace

TEST_F(Bench, boards_present_at_the_start_count_and_wait_for_a_slot_in_arrival_order) {
    for (uint32_t i : {5, 3, 9}) plug(i);
    StationOptions options;
    options.slots = 2;
    Station& s = station(options);
    poll();
    EXPECT_EQ(started_, (std::vector<uint32_t>{5, 3}));
    lastJob(3).code = 0;
    poll();
    EXPECT_EQ(started_, (std::vector<uint32_t>{5, 3, 9}));
    const nlohmann::json state = s.state(now_);
    EXPECT_EQ(state["slot_boards"], (nlohmann::json{1, 3}));  // board 3 (hub 9) took the slot hub 3 left
    EXPECT_EQ(state["totals"]["passed"], 1);
    EXPECT_EQ(state["totals"]["running"], 2);
}

TEST_F(Bench, a_board_is_done_until_it_leaves_and_a_replug_is_a_new_board) {
    plug(7);
    station();
    poll();
    lastJob(7).code = 0;
    poll();
    poll();
    EXPECT_EQ(started_.size(), 1u);  // still plugged: no second job
    unplug(7);
    poll();
    plug(7);
    poll();
    EXPECT_EQ(started_, (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(station_->boards().size(), 2u);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "board-left"), 1);
}

TEST_F(Bench, outcomes_come_from_the_exit_code_and_whether_the_hub_is_still_there) {
    for (uint32_t i : {1, 2, 3, 4, 5}) plug(i);
    StationOptions options;
    options.refusal = [](const job::HubRecord& hub) -> std::optional<std::string> {
        if (hub.instance == 5) return "its identifier matches none of the package's patterns";
        return std::nullopt;
    };
    Station& s = station(options);
    poll();
    EXPECT_EQ(started_, (std::vector<uint32_t>{1, 2, 3, 4}));
    lastJob(1).lines = {R"({"event":"phase","phase":"writing","bank":2})",
                        R"({"event":"progress","phase":"writing","done":50,"total":200})", "not json"};
    poll();
    const nlohmann::json running = s.state(now_)["boards"][0];
    EXPECT_EQ(running["phase"], "writing");
    EXPECT_EQ(running["bank"], 2);
    EXPECT_EQ(running["percent"], 25.0);
    lastJob(1).lines = {R"({"event":"report","exit_code":0,"proof":"thorough"})"};
    lastJob(1).code = 0;
    lastJob(2).lines = {R"({"event":"report","exit_code":1,"step":"erase","error":"bank 0 did not erase"})"};
    lastJob(2).code = 1;
    lastJob(3).code = 3;  // no device, and gone from the list: unplugged
    unplug(3);
    lastJob(4).code = 4;
    poll();
    EXPECT_EQ(state(1), "passed");
    EXPECT_EQ(state(2), "failed");
    EXPECT_EQ(state(3), "unplugged");
    EXPECT_EQ(state(4), "interrupted");
    EXPECT_EQ(s.boards()[4].state, BoardState::Skipped);
    EXPECT_EQ(s.state(now_)["boards"].size(), 4u);  // the skipped board has no tile
    const nlohmann::json report = s.report();
    EXPECT_EQ(report["passed"], 1);
    EXPECT_EQ(report["failed"], 1);
    EXPECT_EQ(report["unplugged"], 1);
    EXPECT_EQ(report["interrupted"], 1);
    EXPECT_EQ(report["jobs"][1]["message"], "bank 0 did not erase");
    EXPECT_EQ(report["jobs"][1]["step"], "erase");
    // Which proof each board's banks got, as its job reported.
    EXPECT_EQ(report["jobs"][0]["proof"], "thorough");
    EXPECT_EQ(report["jobs"][1]["proof"], nullptr);
    EXPECT_EQ(s.state(now_)["boards"][0]["proof"], "thorough");
    EXPECT_EQ(s.exitCode(), 4);
    const nlohmann::json totals = s.totals(now_);
    EXPECT_NEAR(totals["yield"].get<double>(), 1.0 / 3, 1e-9);
}

TEST_F(Bench, count_and_idle_exit_stop_the_station_once_its_jobs_are_done) {
    plug(1);
    plug(2);
    StationOptions counted;
    counted.count = 1;
    Station& s = station(counted);
    poll();
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_FALSE(s.done());
    lastJob(1).code = 0;
    poll();
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.exitCode(), 0);
    EXPECT_EQ(events_.back(), "station-ended");

    hubs_.clear();
    StationOptions idle;
    idle.idleExit = seconds(2);
    Station& quiet = station(idle);
    for (int i = 0; i < 4; ++i) poll();
    EXPECT_FALSE(quiet.done());
    for (int i = 0; i < 2; ++i) poll();
    EXPECT_TRUE(quiet.done());
}

TEST_F(Bench, stopping_lets_running_jobs_finish_and_an_interrupt_reaches_them) {
    for (uint32_t i : {1, 2, 3}) plug(i);
    StationOptions options;
    options.slots = 2;
    Station& s = station(options);
    poll();
    s.stopTaking("Ctrl-C");
    poll();
    EXPECT_EQ(started_.size(), 2u);  // the waiting board gets no job
    EXPECT_FALSE(s.done());
    s.interruptJobs();
    EXPECT_TRUE(lastJob(1).interrupted && lastJob(2).interrupted);
    lastJob(1).code = 4;
    lastJob(2).code = 0;
    poll();
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.exitCode(), 4);
    plug(8);
    poll();
    EXPECT_EQ(started_.size(), 2u);  // nothing new once stopping
}

}  // namespace Tolvar::station
