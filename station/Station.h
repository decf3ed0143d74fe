#pragma once

// A production bench: the hubs a line plugs in, each flashed once per appearance by a job of its
// own in a child process, at most a number of jobs at a time, the rest waiting in the order they
// came. The station keeps every board it has seen, tells what happens as events, and answers
// for its state at any moment.
//
// The station itself only watches and schedules: listing the hubs and running a job are given
// to it (a Lister, a Launcher), so that its policy is tested without hubs or processes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/Hubs.h"

namespace Tolvar::station {

using Clock = std::chrono::system_clock;

/// One job of the station: a child process whose standard output carries the job's events as
/// JSON lines.
class Job {
public:
    virtual ~Job() = default;
    /// The complete lines the job has written since the last call; never blocks.
    virtual std::vector<std::string> readLines() = 0;
    /// The exit code once the job has ended; never blocks.
    virtual std::optional<int> exitCode() = 0;
    /// Asks the job to stop at its next safe point (as a Ctrl-C would).
    virtual void interrupt() = 0;
};

/// The hubs as the hub library lists them now; throws a std::exception when it cannot.
using Lister = std::function<std::vector<job::HubRecord>()>;
/// Starts the job for a hub; throws a std::exception when it cannot be started.
using Launcher = std::function<std::unique_ptr<Job>(const job::HubRecord&)>;
/// Receives each event of the station as a JSON object.
using EventSink = std::function<void(const nlohmann::json&)>;

enum class BoardState : uint8_t { Waiting, Running, Passed, Failed, Unplugged, Interrupted, Skipped };

/// "waiting", "running", "passed", "failed", "unplugged", "interrupted", "skipped".
const char* boardStateName(BoardState state);

struct Board {
    uint64_t id = 0;  ///< in the order the boards appeared, from 1
    job::HubRecord hub;
    BoardState state = BoardState::Waiting;
    bool present = true;  ///< still in the hub list
    std::optional<size_t> slot;
    std::string phase;
    std::optional<uint32_t> bank;
    double percent = 0;
    Clock::time_point arrived;
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> ended;
    std::optional<int> exitCode;
    std::string step;
    std::string message;
    /// "default" or "thorough": the proof the board's banks got, as its job reported; empty
    /// until then.
    std::string proof;
    std::string skipReason;
    /// Jobs started for this board: more than one when its hub was busy and it was tried again.
    uint32_t attempts = 0;
    /// When a board whose hub was busy is tried again.
    std::optional<Clock::time_point> retryAt;
    bool finished() const { return state != BoardState::Waiting && state != BoardState::Running; }
};

struct StationOptions {
    size_t slots = 8;
    /// Stop after this many boards have had their job (0: no limit).
    uint64_t count = 0;
    /// Stop after this long with no board present (of those it is for) and no job running
    /// (none: never).
    std::optional<std::chrono::milliseconds> idleExit;
    /// Whether a hub is one the station flashes; false: it is seen and left alone.
    std::function<std::optional<std::string>(const job::HubRecord&)> refusal;
    std::string packageName;
    std::string packageVersion;
    /// The length of one interval of the chart.
    std::chrono::seconds chartInterval{60};
    /// A job that ended busy (another process held its hub) is started again after this long,
    /// twice as long at each further try up to busyBackoffMost, at most busyAttempts jobs in all;
    /// only the last one's outcome is reported.
    std::chrono::milliseconds busyBackoff{1000};
    std::chrono::milliseconds busyBackoffMost{8000};
    uint32_t busyAttempts = 8;
};

class Station {
public:
    Station(StationOptions options, Lister lister, Launcher launcher, EventSink events);
    ~Station();

    /// One round: looks at the hub list, takes new boards, starts jobs in free slots, reads the
    /// running jobs. `now` is the time of the round.
    void poll(Clock::time_point now);
    /// A round without a look at the hub list: reads the running jobs and fills free slots.
    void tick(Clock::time_point now);
    /// Takes no new boards from now on; the running jobs finish.
    void stopTaking(const std::string& reason);
    /// Asks every running job to stop at its next safe point; a board waiting to be tried again
    /// ends with the outcome of its last job.
    void interruptJobs();
    /// The station is done: stopped (or its count or idle time reached) with no job running or
    /// waiting to be tried again.
    bool done() const;
    /// 0 when every job passed, 1 when any failed, 4 when any was interrupted.
    int exitCode() const;

    /// The whole state, as the dashboard and the report show it.
    nlohmann::json state(Clock::time_point now) const;
    /// The last `last` finished jobs, newest last.
    nlohmann::json history(size_t last) const;
    /// The summary of the run for --report.
    nlohmann::json report() const;
    const std::deque<Board>& boards() const { return boards_; }
    const StationOptions& options() const { return options_; }
    Clock::time_point started() const { return started_; }
    nlohmann::json totals(Clock::time_point now) const;

private:
    struct Running {
        Board* board;
        std::unique_ptr<Job> job;
    };
    void watch(Clock::time_point now);
    void schedule(Clock::time_point now);
    void follow(Clock::time_point now);
    void end(Running& run, int exitCode, Clock::time_point now);
    /// Reports the board's outcome: `state`, or the one its job's exit code says.
    void finish(Board& board, int exitCode, Clock::time_point now, std::optional<BoardState> state = std::nullopt);
    /// The next board to start: one whose time to be tried again has come, else the first of
    /// the queue while the station takes boards.
    Board* nextBoard(Clock::time_point now);
    void takeLine(Board& board, const std::string& line);
    void send(nlohmann::json event, Clock::time_point now);
    Board* current(uint32_t instance, const std::string& hwId);

    StationOptions options_;
    Lister lister_;
    Launcher launcher_;
    EventSink events_;
    std::deque<Board> boards_;  // every board seen, in order; stable addresses
    std::deque<Board*> queue_;  // waiting for a slot, in arrival order
    std::vector<Board*> retries_;  // their hub was busy: tried again at their retryAt
    std::vector<Running> running_;
    std::vector<std::optional<uint64_t>> slots_;  // the board in each slot now or last
    std::vector<bool> slotBusy_;
    std::vector<uint64_t> slotUsed_;  // when each slot last took a board (0: never)
    uint64_t slotUses_ = 0;
    Clock::time_point started_;
    std::optional<Clock::time_point> idleSince_;
    bool taking_ = true;
    bool interrupting_ = false;
    bool stopSent_ = false;
    uint64_t jobsStarted_ = 0;
    std::string listError_;
};

/// UTC ISO-8601 text: "2026-12-24T17:03:05Z".
std::string isoTime(Clock::time_point time);

}  // namespace Tolvar::station
