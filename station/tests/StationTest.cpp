/*
 * Drives a Station through whole runs with a pretended bench, without hubs, processes or waiting.
 * The fixture hands the station a lister that returns the plugged hubs, a launcher that makes fake
 * jobs and a sink that keeps the names of the events. A test sets a job's lines or exit code and
 * then calls poll(), which moves the test's own clock and runs one round; nothing it set is seen
 * by the station before that. Board ids count from 1 in order of appearance, while jobs are looked
 * up by hub instance, so the two differ wherever the hubs are not plugged as 1, 2, 3.
 */
#include "station/Station.h"

#include "station/Metrics.h"

#include <map>

#include <gtest/gtest.h>

namespace Tolvar::station {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

/// A job whose lines and end the test decides.
struct FakeJob final : Job {
    // These point into the fixture's JobState, so a test can steer the job, and see that it was
    // interrupted, while the station owns the object itself.
    std::vector<std::string>* lines;
    std::optional<int>* code;
    bool* interrupted;
    std::vector<std::string> readLines() override {
        std::vector<std::string> out;
        // The swap leaves the test's list empty, so each line is delivered once, as the Job
        // interface asks.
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

    // The identifier follows from the instance unless one is given, so plugging the same instance
    // again gives an equal record, like the same hub coming back.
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
    // Replaces the station of an earlier call, so a reference to that one must not be used
    // afterwards. Hubs, started jobs, events and the clock carry over; a test that needs a fresh
    // bench clears them itself.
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
        // Half a second per round is the unit behind the times in these tests: an interval of 1 s
        // is two rounds.
        now_ += milliseconds(500);
        station_->poll(now_);
    }
    JobState& lastJob(uint32_t instance) { return jobs_[instance].back(); }
    // Finds the board by its place in the list, which matches its id only while no skipped board
    // comes before it, as skipped boards are left out of that list.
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
    // Hub 3 is board 2, in the second slot. A single round both ends its job and gives the slot to
    // hub 9, which is board 3, so the slots then show 1 and 3.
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
    // This round has to come between unplugging and plugging: without it the station would see an
    // unchanged hub list and no new board.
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
    // A text refuses the hub and gives the reason; no value accepts it. Hub 5 is plugged last, so
    // the ids 1 to 4 still match their places in the state.
    options.refusal = [](const job::HubRecord& hub) -> std::optional<std::string> {
        if (hub.instance == 5) return "its identifier matches none of the package's patterns";
        return std::nullopt;
    };
    Station& s = station(options);
    poll();
    EXPECT_EQ(started_, (std::vector<uint32_t>{1, 2, 3, 4}));
    // 50 of 200 makes 25 percent. The last line is not JSON and must neither stop the round nor
    // disturb what the lines before it set.
    lastJob(1).lines = {R"({"event":"phase","phase":"writing","bank":2})",
                        R"({"event":"progress","phase":"writing","done":50,"total":200})", "not json"};
    poll();
    const nlohmann::json running = s.state(now_)["boards"][0];
    EXPECT_EQ(running["phase"], "writing");
    EXPECT_EQ(running["bank"], 2);
    EXPECT_EQ(running["percent"], 25.0);
    lastJob(1).lines = {R"({"event":"report","exit_code":0,"proof":"thorough"})"};
    lastJob(1).code = 0;
    // Report and exit code arrive in the same round, so the report's step and error must be taken
    // in before the board is finished, or they would be missing from the result.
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
    // One board failed as well, but an interruption outranks a failure in the station's exit code.
    EXPECT_EQ(s.exitCode(), 4);
    const nlohmann::json totals = s.totals(now_);
    // Four jobs ended but the yield divides by three: not every outcome counts as a try.
    EXPECT_NEAR(totals["yield"].get<double>(), 1.0 / 3, 1e-9);
}

TEST_F(Bench, count_and_idle_exit_stop_the_station_once_its_jobs_are_done) {
    plug(1);
    plug(2);
    StationOptions counted;
    counted.count = 1;
    Station& s = station(counted);
    // Both hubs are present, but a count of 1 lets only the first have a job although slots are
    // free.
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
    // Counted from the first round that sees the empty bench, the fourth round is 1.5 s in, short
    // of the 2 s; the two further rounds bring it to 2.5 s.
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
    // The request only sets a flag in the fakes; they run on until the test gives them a code,
    // just as a real job first reaches its safe point.
    EXPECT_TRUE(lastJob(1).interrupted && lastJob(2).interrupted);
    lastJob(1).code = 4;
    // A job that was asked to stop may still finish its work. Its own exit code decides, so here
    // only job 1 makes the station return 4.
    lastJob(2).code = 0;
    poll();
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.exitCode(), 4);
    plug(8);
    poll();
    EXPECT_EQ(started_.size(), 2u);  // nothing new once stopping
}

TEST_F(Bench, a_board_whose_hub_was_busy_is_tried_again_and_only_its_last_outcome_counts) {
    for (uint32_t i : {1, 2, 3}) plug(i);
    StationOptions options;
    options.count = 3;
    Station& s = station(options);
    poll();
    ASSERT_EQ(started_, (std::vector<uint32_t>{1, 2, 3}));
    // Another process holds hubs 1, 2 and 3.
    for (uint32_t i : {1, 2, 3}) {
        lastJob(i).lines = {R"({"event":"report","exit_code":5,"step":"lock","error":"hub is busy"})"};
        lastJob(i).code = 5;
    }
    // Three busy ends give three retry events and no end event. The next try is due 1 s after this
    // round, so the following round starts nothing and the one after it starts all three.
    poll();
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "job-retrying"), 3);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "job-ended"), 0);
    EXPECT_EQ(state(1), "waiting");
    EXPECT_FALSE(s.done());  // the count is reached, but the boards wait for their hubs
    poll();
    EXPECT_EQ(started_.size(), 3u);
    poll();  // the back-off of a second is over: each is started again, in its slot
    EXPECT_EQ(started_, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(s.state(now_)["slot_boards"], (nlohmann::json{1, 2, 3, nullptr, nullptr, nullptr, nullptr, nullptr}));

    lastJob(1).code = 0;  // the hub came free
    lastJob(2).code = 5;  // still held: the next wait is twice as long
    unplug(3);            // gone while busy: unplugged, its job never got the hub
    lastJob(3).code = 5;
    poll();
    EXPECT_EQ(state(1), "passed");
    EXPECT_EQ(state(3), "unplugged");
    // Hub 2 was busy for the second time in the round before, so its wait doubles from 1 s to 2 s:
    // three rounds are 1.5 s, and the fourth reaches it.
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_EQ(std::count(started_.begin(), started_.end(), 2u), 2);  // 1.5 s of its 2 s so far
    poll();
    EXPECT_EQ(std::count(started_.begin(), started_.end(), 2u), 3);
    lastJob(2).code = 5;

    // Once the hub stayed busy for every try, the board fails busy, reported once.
    StationOptions few;
    few.busyAttempts = 2;
    hubs_.clear();
    events_.clear();
    plug(7);
    Station& brief = station(few);
    poll();
    lastJob(7).code = 5;
    for (int i = 0; i < 4; ++i) {
        poll();
        // A code that is already set means the latest job is still the first one, waiting out its
        // back-off. The second job starts in the third round of this loop, gets its report and
        // code here, and ends in the fourth.
        if (lastJob(7).code) continue;
        lastJob(7).lines = {R"({"event":"report","exit_code":5,"step":"lock","error":"hub 7 is busy"})"};
        lastJob(7).code = 5;
    }
    EXPECT_EQ(jobs_[7].size(), 2u);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "job-ended"), 1);
    const nlohmann::json result = brief.history(10)[0];
    EXPECT_EQ(result["outcome"], "failed");
    EXPECT_EQ(result["exit_code"], 5);
    EXPECT_EQ(result["message"], "hub 7 is busy");
    EXPECT_EQ(brief.report()["failed"], 1);

    // A second Ctrl-C ends a board that waits to be tried again with its last outcome.
    hubs_.clear();
    plug(9);
    Station& stopped = station();
    poll();
    lastJob(9).code = 5;
    poll();
    stopped.stopTaking("Ctrl-C");
    EXPECT_FALSE(stopped.done());
    // No round follows: the waiting board must be finished by this call itself, with exit code 5
    // from its last job.
    stopped.interruptJobs();
    EXPECT_TRUE(stopped.done());
    EXPECT_EQ(stopped.boards()[0].state, BoardState::Failed);
    EXPECT_EQ(stopped.boards()[0].exitCode, 5);
}

}  // namespace Tolvar::station

namespace Tolvar::station {

TEST_F(Bench, metrics_count_the_jobs_by_outcome_and_time_and_escape_what_they_quote) {
    for (uint32_t i : {1, 2, 3}) plug(i);
    StationOptions options;
    options.slots = 1;
    options.packageName = "board \"c\"\\x";
    options.packageVersion = "2.1\n0";
    Station& s = station(options);
    poll();
    // Board 1 starts in the round above. Nine rounds take it to 4.5 s, and the round after its
    // code is set ends it at 5 s. With a single slot, board 2 starts in that same round, which is
    // why its code can be set next.
    for (int i = 0; i < 9; ++i) poll();
    lastJob(1).code = 0;
    poll();  // board 1 passed after exactly 5 s: counted in the bucket of 5 s
    lastJob(2).code = 1;
    poll();  // board 2 failed after 0.5 s
    plug(4);
    poll();  // board 3 runs, board 4 waits
    const MetricsContext context{"line-3 \"east\"", "0.2.0", "0.2.1", MetricsContext::HistoryDb{12, 3, false}};
    const std::string text = metricsText(s, context, now_);
    // Each text is searched for as a whole, so those that span several lines also fix the order of
    // the lines. The expected labels are escaped twice, once for the metrics format and once for
    // C++: a quote in a name appears as a backslash and a quote in the output. Outcomes that did
    // not occur are still listed, with 0.
    for (const char* line : {
             "tolvar_build_info{version=\"0.2.0\",library_version=\"0.2.1\"} 1\n",
             "tolvar_station_info{station=\"line-3 \\\"east\\\"\",package=\"board \\\"c\\\"\\\\x\",package_version=\"2.1\\n0\"} 1\n",
             "tolvar_station_slots 1\n",
             "tolvar_station_boards{state=\"running\"} 1\ntolvar_station_boards{state=\"waiting\"} 1\n",
             "# TYPE tolvar_station_jobs_total counter\n"
             "tolvar_station_jobs_total{outcome=\"passed\"} 1\ntolvar_station_jobs_total{outcome=\"failed\"} 1\n"
             "tolvar_station_jobs_total{outcome=\"unplugged\"} 0\ntolvar_station_jobs_total{outcome=\"interrupted\"} 0\n",
             "# TYPE tolvar_station_job_duration_seconds histogram\n"
             "tolvar_station_job_duration_seconds_bucket{outcome=\"passed\",le=\"5\"} 1\n",
             "tolvar_station_job_duration_seconds_bucket{outcome=\"passed\",le=\"+Inf\"} 1\n"
             "tolvar_station_job_duration_seconds_sum{outcome=\"passed\"} 5\n"
             "tolvar_station_job_duration_seconds_count{outcome=\"passed\"} 1\n",
             "tolvar_station_job_duration_seconds_bucket{outcome=\"failed\",le=\"5\"} 1\n",
             "tolvar_station_job_duration_seconds_sum{outcome=\"failed\"} 0.5\n",
             "tolvar_history_db_up 0\n",
             "tolvar_history_db_sent_records_total 12\n",
             "tolvar_history_db_pending_records 3\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // Without a line's database, nothing of it.
    EXPECT_EQ(metricsText(s, {"line-3", "0.2.0", "0.2.1", std::nullopt}, now_).find("tolvar_history_db"), std::string::npos);
}

}  // namespace Tolvar::station
