// A scripted station behind a real dashboard, for the browser test: eight boards arrive at
// staggered times and each gets a job in a slot of its own; the fifth fails while writing, the
// third has an identifier that is markup. It prints "dashboard: URL" as the station does, plays
// the run in a few seconds, and serves the final state until it is ended or --linger runs out.
//
//   tolvar_dashboard_fixture [--web [ADDR:]PORT] [--pace FACTOR] [--linger SECONDS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/Dashboard.h"

using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// The signal handlers do nothing but set this; play() and the lingering loop in main() poll it and
// leave in their own time.
std::atomic<bool> interrupted{false};

// UTC in whole seconds, the fraction dropped. The text is twenty characters and its terminator,
// well within the buffer.
std::string isoTime(Clock::time_point t) {
    const std::time_t seconds = Clock::to_time_t(t);
    std::tm utc{};
#ifdef _WIN32
    // The Windows function takes its two arguments in the opposite order to gmtime_r.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One board's script and its progress. The constructor of the station fills in the script, up to
// `fails`; play() moves the rest along, with `state` going from "waiting" to "running" and then to
// "passed" or "failed". Those words are also the keys that totals() and chart() count under.
struct Board {
    int board = 0;
    int slot = 0;
    int instance = 0;
    std::string hwId;
    std::string path;
    double arriveAt = 0;   // seconds into the run, before pacing
    double runFor = 0;
    bool fails = false;
    std::string state = "waiting";
    std::string phase;
    // Set while the phase is "writing" and empty in the other phases, where the JSON shows null.
    std::optional<int> bank;
    double percent = 0;
    std::optional<Clock::time_point> started, ended;
    std::optional<int> exitCode;
    std::string step, message;
};

/// The station's state as the dashboard asks for it, guarded by one mutex.
class ScriptedStation {
public:
    // There are as many slots as boards, so no board ever has to wait for one.
    static constexpr int kSlots = 8;
    static constexpr int kChartSeconds = 2;

    // Boards arrive 0.3 s apart and each runs 0.25 s longer than the one before. The first arrives
    // at 0.3 s and is done at 2.8 s; the eighth arrives at 2.4 s, runs 4.25 s and is done at 6.65
    // s, all before pacing.
    ScriptedStation() : started_(Clock::now()), slotBoards_(kSlots) {
        for (int i = 0; i < kSlots; ++i) {
            Board b;
            b.board = i + 1;
            b.slot = i;
            b.instance = 101 + i;
            b.hwId = "USB\\VID_FFFF&PID_5411\\BENCH-" + std::to_string(i + 1);
            b.path = "\\\\?\\usb#vid_ffff&pid_5411#bench-" + std::to_string(i + 1);
            b.arriveAt = 0.3 * (i + 1);
            b.runFor = 2.5 + 0.25 * i;
            boards_.push_back(b);
        }
        // Indexes count from zero: this is the third board, and the failing one below is the
        // fifth.
        boards_[2].hwId = "<img src=x onerror=alert(1)>";
        boards_[4].fails = true;
    }

    // play() holds this lock while it uses boards(), place(), finish(), totals() and stopping(),
    // none of which lock for themselves. state() and history() do take it, so calling them with it
    // held would lock a non-recursive mutex twice.
    std::mutex& mutex() { return mutex_; }
    std::vector<Board>& boards() { return boards_; }
    // Nothing clears the entry again: a slot goes on showing its board after the job has ended.
    void place(const Board& b) { slotBoards_[static_cast<size_t>(b.slot)] = b.board; }
    void stopping() { stopping_ = true; }

    // The caller sets state, exit code, step and message first, because the result stored here is
    // a copy and later changes to the board do not reach it. `ended` is set before resultOf(),
    // which reads it.
    void finish(Board& b, Clock::time_point now) {
        b.ended = now;
        finished_.push_back(resultOf(b));
    }

    // The slot is null until the board has started. `elapsed` counts up to `now` while the job
    // runs and stands still once `ended` is set.
    json boardJson(const Board& b, Clock::time_point now) const {
        const bool placed = b.state != "waiting";
        return {{"board", b.board}, {"slot", placed ? json(b.slot) : json(nullptr)}, {"instance", b.instance},
                {"hw_id", b.hwId}, {"path", b.path}, {"state", b.state}, {"phase", b.phase},
                {"bank", b.bank ? json(*b.bank) : json(nullptr)}, {"percent", b.percent},
                {"started", b.started ? json(isoTime(*b.started)) : json(nullptr)},
                {"ended", b.ended ? json(isoTime(*b.ended)) : json(nullptr)},
                {"elapsed", b.started ? secondsBetween(*b.started, b.ended.value_or(now)) : 0.0},
                {"exit_code", b.exitCode ? json(*b.exitCode) : json(nullptr)}, {"step", b.step},
                {"message", b.message}};
    }

    // Both times must be set, since they are read without a check; finish() calls this just after
    // setting the second.
    json resultOf(const Board& b) const {
        return {{"board", b.board}, {"instance", b.instance}, {"hw_id", b.hwId}, {"outcome", b.state},
                {"exit_code", b.exitCode ? json(*b.exitCode) : json(nullptr)}, {"step", b.step},
                {"message", b.message}, {"started", isoTime(*b.started)}, {"ended", isoTime(*b.ended)},
                {"seconds", secondsBetween(*b.started, *b.ended)}};
    }

    // The caller holds the mutex. A board's state must be one of the keys set to 0 here, or
    // reading its count as an int would throw. Boards that have not arrived are skipped, so
    // "waiting" stays at 0.
    json totals(Clock::time_point now) const {
        json t = {{"passed", 0}, {"failed", 0}, {"interrupted", 0}, {"unplugged", 0}, {"running", 0}, {"waiting", 0}};
        for (const Board& b : boards_) {
            if (!arrived(b)) continue;
            t[b.state] = t[b.state].get<int>() + 1;
        }
        const int passed = t["passed"], failed = t["failed"];
        // Null until a board has ended, which also avoids dividing by zero. With seven passed and
        // one failed it is 7 / 8 = 0.875; the cast keeps that from being an integer division.
        t["yield"] = passed + failed ? json(double(passed) / (passed + failed)) : json(nullptr);
        const double hours = secondsBetween(started_, now) / 3600;
        t["boards_per_hour"] = hours > 0 ? (passed + failed) / hours : 0.0;
        return t;
    }

    // Makes one bar for each interval begun, empty ones included: 5 s into the run, 5 / 2 is cut
    // to 2 and one is added, so the bars start at 0, 2 and 4 s.
    json chart(Clock::time_point now) const {
        const int intervals = static_cast<int>(secondsBetween(started_, now) / kChartSeconds) + 1;
        json chart = json::array();
        for (int i = 0; i < intervals; ++i) {
            chart.push_back({{"start", isoTime(started_ + std::chrono::seconds(i * kChartSeconds))},
                             {"seconds", kChartSeconds}, {"passed", 0}, {"failed", 0}});
        }
        for (const Board& b : boards_) {
            if (!b.ended || (b.state != "passed" && b.state != "failed")) continue;
            const auto at = static_cast<size_t>(secondsBetween(started_, *b.ended) / kChartSeconds);
            // The clamp keeps the index inside the array when a board's end lies later than `now`,
            // as it can once the system clock has been set back.
            json& bar = chart[std::min(at, chart.size() - 1)];
            bar[b.state] = bar[b.state].get<int>() + 1;
        }
        return chart;
    }

    // One lock and one `now` cover the whole answer, so its boards, totals and chart describe the
    // same moment.
    json state() {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        json boards = json::array();
        for (const Board& b : boards_) {
            if (arrived(b)) boards.push_back(boardJson(b, now));
        }
        json slots = json::array();
        for (const auto& s : slotBoards_) slots.push_back(s ? json(*s) : json(nullptr));
        // Keeps the newest 50, oldest first. The subtraction is made only when it cannot wrap
        // below zero.
        const size_t from = finished_.size() > 50 ? finished_.size() - 50 : 0;
        return {{"package", {{"name", "demo-board"}, {"version", "1.4.0"}}}, {"started", isoTime(started_)},
                {"now", isoTime(now)}, {"slots", kSlots}, {"stopping", stopping_}, {"boards", boards},
                {"slot_boards", slots}, {"totals", totals(now)}, {"chart", chart(now)},
                {"recent", json(std::vector<json>(finished_.begin() + static_cast<long>(from), finished_.end()))}};
    }

    // With `last` above the number finished, the whole list is returned; the order is oldest
    // first, as in state().
    json history(size_t last) {
        std::lock_guard lock(mutex_);
        const size_t from = finished_.size() > last ? finished_.size() - last : 0;
        return json(std::vector<json>(finished_.begin() + static_cast<long>(from), finished_.end()));
    }

    Clock::time_point startedAt() const { return started_; }

    // play() sets `started` and the state in one locked step, so readers see a board either before
    // its arrival or fully running.
    static bool arrived(const Board& b) { return b.state != "waiting" || b.started.has_value(); }

private:
    std::mutex mutex_;
    const Clock::time_point started_;
    std::vector<Board> boards_;
    std::vector<std::optional<int>> slotBoards_;
    std::vector<json> finished_;
    bool stopping_ = false;
};

// Takes the fields by value and adds to that copy. The time is that of building the event, not of
// publishing it.
json event(const std::string& name, json fields) {
    fields["event"] = name;
    fields["time"] = isoTime(Clock::now());
    return fields;
}

/// Where a job is at `fraction` of its run: its phase and bank.
std::pair<std::string, std::optional<int>> phaseAt(double fraction) {
    if (fraction < 0.10) return {"preparing", std::nullopt};
    if (fraction < 0.25) return {"erasing", std::nullopt};
    // Half of the run is shared by four banks of 0.125 each: at 0.55, 0.30 / 0.125 = 2.4 gives
    // bank 2, and just under 0.75 it is still bank 3.
    if (fraction < 0.75) return {"writing", static_cast<int>((fraction - 0.25) / 0.125)};
    if (fraction < 0.95) return {"verifying", std::nullopt};
    return {"resetting", std::nullopt};
}

// `pace` stretches the script, so 2 plays it at half speed; `linger` is in real seconds and is not
// paced.
struct Options {
    Tolvar::web::DashboardOptions web;
    double pace = 1.0;
    double linger = 120;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come in pairs, so this is checked before the name is: an unknown word at the
        // very end is reported as lacking a value.
        if (i + 1 >= argc) throw std::runtime_error(arg + ": a value is missing");
        const std::string value = argv[++i];
        if (arg == "--web") {
            // The last colon divides, so an IPv6 address keeps its own: "[::1]:8080" gives "[::1]"
            // and 8080. A bare "8080" leaves the default address in place.
            const size_t colon = value.rfind(':');
            if (colon != std::string::npos) o.web.address = value.substr(0, colon);
            o.web.port = static_cast<uint16_t>(std::stoi(value.substr(colon == std::string::npos ? 0 : colon + 1)));
        } else if (arg == "--pace") {
            o.pace = std::stod(value);
        } else if (arg == "--linger") {
            o.linger = std::stod(value);
        } else {
            throw std::runtime_error(arg + ": unknown option");
        }
    }
    return o;
}

/// Plays the run: arrivals, progress every tenth of a second, the ends, then the station's end.
void play(ScriptedStation& station, Tolvar::web::Dashboard& dashboard, double pace) {
    dashboard.publish(event("station-started", {{"package", {{"name", "demo-board"}, {"version", "1.4.0"}}},
                                                {"slots", ScriptedStation::kSlots}}));
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        // Time in the script's seconds: with a pace of 2, ten real seconds are t = 5. The steady
        // clock keeps the script moving evenly if the system clock is set.
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / pace;
        // Events are gathered under the lock and published after it is released, so publish()
        // never runs with the mutex that state() and history() need.
        std::vector<json> events;
        bool allEnded = true;
        {
            std::lock_guard lock(station.mutex());
            const auto now = Clock::now();
            for (Board& b : station.boards()) {
                if (t < b.arriveAt) {
                    allEnded = false;
                    continue;
                }
                // A board that arrives goes straight on to the progress step below, so its first
                // job-progress event follows in the same round.
                if (!b.started) {
                    b.started = now;
                    b.state = "running";
                    station.place(b);
                    events.push_back(event("board-arrived", {{"board", b.board}, {"instance", b.instance},
                                                             {"hw_id", b.hwId}, {"path", b.path}}));
                    events.push_back(event("job-started", {{"board", b.board}, {"slot", b.slot}, {"instance", b.instance}}));
                    events.push_back(event("totals", station.totals(now)));
                }
                if (b.state != "running") continue;
                // Set before the end is checked, so a board that ends in this round still costs
                // one more; the loop leaves on the first round that finds all boards ended.
                allEnded = false;
                // A round can come late, so the fraction is capped at the end of the run.
                const double fraction = std::min(1.0, (t - b.arriveAt) / b.runFor);
                const auto [phase, bank] = phaseAt(fraction);
                b.phase = phase;
                b.bank = bank;
                // Percent with one decimal: 0.4256 becomes 425.6, rounds to 426 and gives 42.6.
                b.percent = std::round(fraction * 1000) / 10;
                // 0.55 lies inside the writing phase, so the message below normally names bank 2.
                const bool failsNow = b.fails && fraction >= 0.55;
                if (failsNow || fraction >= 1.0) {
                    // The outcome fields are filled in before finish() copies them into the
                    // history, and finish() sets `ended` before the job-ended event reads it.
                    b.state = failsNow ? "failed" : "passed";
                    b.exitCode = failsNow ? 1 : 0;
                    if (failsNow) {
                        b.step = "write";
                        b.message = "bank " + std::to_string(bank.value_or(0)) +
                                    ": the chip stayed busy after a page write (status 0x03)";
                    } else {
                        b.message = "flashed and proven: 4 banks";
                    }
                    station.finish(b, now);
                    events.push_back(event("job-ended", {{"board", b.board}, {"slot", b.slot}, {"instance", b.instance},
                                                         {"outcome", b.state}, {"exit_code", *b.exitCode},
                                                         {"step", b.step}, {"message", b.message},
                                                         {"seconds", secondsBetween(*b.started, *b.ended)}}));
                    events.push_back(event("totals", station.totals(now)));
                } else {
                    events.push_back(event("job-progress", {{"board", b.board}, {"slot", b.slot}, {"phase", b.phase},
                                                            {"bank", b.bank ? json(*b.bank) : json(nullptr)},
                                                            {"percent", b.percent}}));
                }
            }
        }
        for (const json& e : events) dashboard.publish(e);
        // An interrupt leaves boards as they are: those still running get no job-ended event and
        // are counted as running in the last totals.
        if (allEnded || interrupted) break;
        // The sleep is scaled with the pace, so a round is about a tenth of a second of script at
        // a pace of 2 as well as at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(100 * pace)));
    }
    json totals;
    {
        std::lock_guard lock(station.mutex());
        station.stopping();
        // The final totals are taken in the same locked step that marks the station as stopping,
        // then published without the lock.
        totals = station.totals(Clock::now());
    }
    dashboard.publish(event("station-stopping", {{"reason", interrupted ? "interrupted" : "all boards done"}}));
    dashboard.publish(event("station-ended", {{"totals", totals}}));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        std::signal(SIGINT, [](int) { interrupted = true; });
        std::signal(SIGTERM, [](int) { interrupted = true; });
        // Declared before the dashboard, whose callbacks refer to it: locals are destroyed in
        // reverse order, so the station outlives them.
        ScriptedStation station;
        Tolvar::web::Dashboard dashboard(
            options.web, [&] { return station.state(); }, [&](size_t last) { return station.history(last); });
        dashboard.start();
        // Printed after start(), so the URL is that of a running server. std::endl flushes, so a
        // test reading through a pipe gets the line at once.
        std::cout << "dashboard: " << dashboard.url() << std::endl;
        play(station, dashboard, options.pace);
        std::cout << "run ended; serving the final state" << std::endl;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.linger);
        // Short sleeps let an interrupt end the wait within about 50 ms instead of after the whole
        // linger time.
        while (!interrupted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        dashboard.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tolvar_dashboard_fixture: " << e.what() << "\n";
        // Reached for bad options and for a dashboard that cannot start alike; a played or
        // interrupted run returns 0.
        return 2;
    }
}
