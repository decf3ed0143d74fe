/*
 * Runs one job per arriving board on a fixed number of slots. Each round compares the hub list
 * with the known boards and queues the new ones, then reads the running jobs' output and ends
 * those that exited, then fills free slots. A job that found its hub busy goes to a retry list
 * with a growing wait; any other exit settles the board's outcome. The queue, the retry list and
 * the running jobs point into boards_, so that container must keep its elements in place as it
 * grows, and boards are marked rather than removed.
 */
#include "station/Station.h"

#include <algorithm>
#include <ctime>

namespace Tolvar::station {

namespace {

constexpr size_t kRecentResults = 50;
constexpr int kBusy = 5;  // the job's exit code when another process held its hub

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

nlohmann::json timeOrNull(const std::optional<Clock::time_point>& t) {
    return t ? nlohmann::json(isoTime(*t)) : nlohmann::json(nullptr);
}

// An empty proof means the job reported none, and readers get null for it.
nlohmann::json proofOrNull(const Board& board) {
    return board.proof.empty() ? nlohmann::json(nullptr) : nlohmann::json(board.proof);
}

}  // namespace

const char* boardStateName(BoardState state) {
    switch (state) {
        case BoardState::Waiting: return "waiting";
        case BoardState::Running: return "running";
        case BoardState::Passed: return "passed";
        case BoardState::Failed: return "failed";
        case BoardState::Unplugged: return "unplugged";
        case BoardState::Interrupted: return "interrupted";
        case BoardState::Skipped: return "skipped";
    }
    return "unknown";
}

// UTC in whole seconds. The two platform calls take their arguments in opposite order.
std::string isoTime(Clock::time_point time) {
    const std::time_t t = Clock::to_time_t(time);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Station::Station(StationOptions options, Lister lister, Launcher launcher, EventSink events)
    : options_(std::move(options)), lister_(std::move(lister)), launcher_(std::move(launcher)),
      events_(std::move(events)), slots_(std::max<size_t>(options_.slots, 1)),
      slotBusy_(std::max<size_t>(options_.slots, 1), false), slotUsed_(slotBusy_.size(), 0),
      started_(Clock::now()) {
    // At least one slot exists, since with none no board would ever start. The corrected number is
    // written back so that events, state and metrics show the slots really in use.
    options_.slots = slots_.size();
    send({{"event", "station-started"},
          {"package", {{"name", options_.packageName}, {"version", options_.packageVersion}}},
          {"slots", options_.slots}},
         started_);
}

Station::~Station() = default;

// Every event leaves through here and gets its time here. Without a sink, events are dropped.
void Station::send(nlohmann::json event, Clock::time_point now) {
    event["time"] = isoTime(now);
    if (events_) events_(event);
}

// Matches boards that are still present, so one that left and comes back, even on the same port,
// gets a new record and a new job.
Board* Station::current(uint32_t instance, const std::string& hwId) {
    for (Board& board : boards_) {
        if (board.present && board.hub.instance == instance && board.hub.hwId == hwId) return &board;
    }
    return nullptr;
}

// The list is read first, so a board that has just arrived can start in the same round.
void Station::poll(Clock::time_point now) {
    watch(now);
    tick(now);
}

// Jobs are followed before new ones are scheduled, so a slot freed now is filled in the same
// round. Stopping is decided last, and the end can be announced in the very round that stops.
void Station::tick(Clock::time_point now) {
    follow(now);
    schedule(now);
    const bool busy = !running_.empty() || !queue_.empty() || !retries_.empty();
    // A board the station leaves alone does not keep it from being idle.
    const bool anyPresent = std::any_of(boards_.begin(), boards_.end(),
                                        [](const Board& b) { return b.present && b.state != BoardState::Skipped; });
    // Idle time runs from the first round with no work and no board plugged in. A finished board
    // that is still present holds it off, and any arrival the station accepts resets it.
    if (busy || anyPresent) {
        idleSince_.reset();
    } else if (!idleSince_) {
        idleSince_ = now;
    }
    if (taking_ && options_.idleExit && idleSince_ && now - *idleSince_ >= *options_.idleExit) {
        stopTaking("no board for " + std::to_string(options_.idleExit->count() / 1000) + " s (--idle-exit)");
    }
    // Counts jobs started, not ended: the last one may still run, and refused boards do not count.
    if (taking_ && options_.count && jobsStarted_ >= options_.count) {
        stopTaking(std::to_string(options_.count) + " board(s) taken (--count)");
    }
    // stopSent_ keeps the final event to one, however often tick is called afterwards.
    if (!taking_ && running_.empty() && retries_.empty() && !stopSent_) {
        stopSent_ = true;
        send({{"event", "station-ended"}, {"totals", totals(now)}}, now);
    }
}

void Station::watch(Clock::time_point now) {
    std::vector<job::HubRecord> hubs;
    try {
        hubs = lister_();
        // Forgetting the error after a good listing lets the same failure be reported again if it
        // returns.
        listError_.clear();
    } catch (const std::exception& e) {
        // A listing that fails says nothing of which boards are there; it is tried again at the
        // next round, and said once.
        if (listError_ != e.what()) {
            listError_ = e.what();
            send({{"event", "warning"}, {"text", "the hub list cannot be read: " + listError_}}, now);
        }
        return;
    }
    // A board's id is its place in boards_ plus one, so id - 1 indexes both lists. This holds as
    // long as no board is removed or reordered.
    std::vector<bool> seen(boards_.size(), false);
    for (const job::HubRecord& hub : hubs) {
        // A hub that stops being selectable is passed over as well, so its board counts as having
        // left below.
        if (!hub.selectable()) continue;
        if (Board* board = current(hub.instance, hub.hwId)) {
            seen[static_cast<size_t>(board->id - 1)] = true;
            // The path may change while the board stays; a job started or retried later is given
            // the newest one.
            board->hub.path = hub.path;
            continue;
        }
        Board& board = boards_.emplace_back();
        // Keeps seen as long as boards_, or the loop over departed boards would read past its end.
        seen.push_back(true);
        board.id = boards_.size();
        board.hub = hub;
        board.arrived = now;
        std::optional<std::string> refusal = options_.refusal ? options_.refusal(hub) : std::nullopt;
        if (!refusal && !taking_) refusal = "the station takes no more boards";
        // A refused board is recorded too. Later rounds then find it through current() and neither
        // ask nor announce again while it stays plugged in.
        if (refusal) {
            board.state = BoardState::Skipped;
            board.skipReason = *refusal;
            send({{"event", "board-skipped"}, {"board", board.id}, {"instance", hub.instance}, {"hw_id", hub.hwId},
                  {"reason", *refusal}},
                 now);
            continue;
        }
        queue_.push_back(&board);
        send({{"event", "board-arrived"}, {"board", board.id}, {"instance", hub.instance}, {"hw_id", hub.hwId},
              {"path", hub.path}},
             now);
    }
    for (Board& board : boards_) {
        if (!board.present || seen[static_cast<size_t>(board.id - 1)]) continue;
        // A board whose job is running is just marked as gone; its outcome waits for the job's
        // exit code.
        board.present = false;
        send({{"event", "board-left"}, {"board", board.id}, {"instance", board.hub.instance}}, now);
        // Retries are looked up first because such a board is in state Waiting as well. Taken for
        // a queued one, it would become Skipped while retries_ still pointed to it.
        if (const auto retry = std::find(retries_.begin(), retries_.end(), &board); retry != retries_.end()) {
            // Gone while it waited to be tried again: its job never got the hub.
            retries_.erase(retry);
            finish(board, board.exitCode.value_or(kBusy), now, BoardState::Unplugged);
        } else if (board.state == BoardState::Waiting) {
            // Gone before its job started: nothing was done to it.
            queue_.erase(std::remove(queue_.begin(), queue_.end(), &board), queue_.end());
            board.state = BoardState::Skipped;
            board.skipReason = "it left before its job started";
        }
    }
}

// A retry that is due goes before the queue, the longest due first. Retries run even after taking
// has stopped or the count is reached, because their boards were already counted.
Board* Station::nextBoard(Clock::time_point now) {
    Board* due = nullptr;
    for (Board* board : retries_) {
        if (*board->retryAt <= now && (!due || *board->retryAt < *due->retryAt)) due = board;
    }
    if (due) return due;
    // The count is checked here as well as in tick, since one call to schedule can start several
    // jobs: with a count of 2, four free slots and five boards queued, two start.
    if (taking_ && !queue_.empty() && (!options_.count || jobsStarted_ < options_.count)) return queue_.front();
    return nullptr;
}

void Station::schedule(Clock::time_point now) {
    while (Board* board = nextBoard(now)) {
        // A board tried again takes its slot back if it is free; else the free slot used longest
        // ago (one never used before any): a finished board's tile stays in view until its slot
        // is needed again.
        std::optional<size_t> free;
        if (board->slot && !slotBusy_[*board->slot]) {
            free = board->slot;
        } else {
            // With last uses {3, 0, 1} and all slots free, slot 1 is chosen, as 0 means never
            // used. On a tie the lower slot wins.
            for (size_t s = 0; s < slotBusy_.size(); ++s) {
                if (slotBusy_[s]) continue;
                if (!free || slotUsed_[s] < slotUsed_[*free]) free = s;
            }
        }
        // The board is still in its list at this point, so returning loses nothing and a later
        // round tries again.
        if (!free) return;
        // retryAt tells which list the board came from. If it came from the queue it is the front
        // one, so pop_front removes the right board.
        if (board->retryAt) {
            retries_.erase(std::find(retries_.begin(), retries_.end(), board));
            board->retryAt.reset();
        } else {
            queue_.pop_front();
            ++jobsStarted_;  // a board counts once, however often its hub was busy
        }
        const size_t slot = *free;
        // A rising number rather than a time, so jobs started in the same round still have an
        // order.
        slotUsed_[slot] = ++slotUses_;
        ++board->attempts;
        board->slot = slot;
        board->started = now;
        board->state = BoardState::Running;
        // What the previous try left is cleared, so that its phase, progress or message is not
        // shown for this one.
        board->phase.clear();
        board->bank.reset();
        board->percent = 0;
        board->step.clear();
        board->message.clear();
        board->exitCode.reset();
        // The slot keeps this id after the job ends, until another board takes the slot.
        slots_[slot] = board->id;
        send({{"event", "job-started"}, {"board", board->id}, {"slot", slot}, {"instance", board->hub.instance},
              {"hw_id", board->hub.hwId}},
             now);
        std::unique_ptr<Job> job;
        try {
            job = launcher_(board->hub);
        } catch (const std::exception& e) {
            board->message = std::string("the job could not be started: ") + e.what();
        }
        // A launcher that throws or returns null ends the board at once with exit code 1, which
        // counts as failed and is not retried. The slot was not marked busy yet, so the next board
        // can have it in this same loop.
        if (!job) {
            Running failed{board, nullptr};
            end(failed, 1, now);
            continue;
        }
        slotBusy_[slot] = true;
        running_.push_back({board, std::move(job)});
    }
}

// Updates the board from one line of its job's output and sends nothing itself; follow() compares
// before and after. Lines that are not JSON objects, and events of other kinds, are ignored.
void Station::takeLine(Board& board, const std::string& line) {
    nlohmann::json event;
    try {
        event = nlohmann::json::parse(line);
    } catch (const std::exception&) {
        return;  // not one of the job's event lines
    }
    if (!event.is_object()) return;
    const std::string kind = event.value("event", "");
    if (kind == "phase") {
        board.phase = event.value("phase", "");
        if (event.contains("bank") && event["bank"].is_number_unsigned()) board.bank = event["bank"].get<uint32_t>();
    } else if (kind == "progress") {
        const double total = event.value("total", 0.0);
        // 30 done of 120 gives 25, and more done than the total stays at 100. A total of zero
        // would divide by zero, so the last percentage is kept.
        if (total > 0) board.percent = std::min(100.0, 100.0 * event.value("done", 0.0) / total);
    } else if (kind == "report") {
        board.step = event.value("step", "");
        // A report without a proof or an error, or with null there, leaves the earlier text in
        // place.
        if (event.contains("proof") && event["proof"].is_string()) board.proof = event["proof"];
        if (event.contains("error") && event["error"].is_string()) board.message = event["error"];
    } else if (kind == "note" || kind == "warning") {
        // Notes, warnings and a report's error share one field: the latest is shown, and it is the
        // message sent when the job ends.
        board.message = event.value("text", board.message);
    }
}

void Station::follow(Clock::time_point now) {
    for (size_t i = 0; i < running_.size();) {
        Running& run = running_[i];
        Board& board = *run.board;
        const std::string phase = board.phase;
        const std::optional<uint32_t> bank = board.bank;
        const double percent = board.percent;
        for (const std::string& line : run.job->readLines()) takeLine(board, line);
        // Whole percents are compared, so many small steps do not flood the sink: 41.2 to 41.9
        // sends nothing, 41.9 to 42.0 does.
        if (board.phase != phase || board.bank != bank || static_cast<int>(board.percent) != static_cast<int>(percent)) {
            nlohmann::json progress = {{"event", "job-progress"}, {"board", board.id},  {"slot", *board.slot},
                                       {"phase", board.phase},    {"percent", board.percent}};
            progress["bank"] = board.bank ? nlohmann::json(*board.bank) : nlohmann::json(nullptr);
            send(progress, now);
        }
        if (const std::optional<int> code = run.job->exitCode()) {
            // Read once more after the exit is known. Lines written between the first read and the
            // exit, such as a closing report, would otherwise be lost.
            for (const std::string& line : run.job->readLines()) takeLine(board, line);
            end(run, *code, now);
            // Erased after end(), which still uses run, a reference into this list. The next job
            // moves to index i, hence no increment.
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

// Frees the slot, then either plans another try or settles the outcome. It also serves jobs that
// never started, whose run holds no job.
void Station::end(Running& run, int exitCode, Clock::time_point now) {
    Board& board = *run.board;
    if (board.slot) slotBusy_[*board.slot] = false;
    // busyAttempts counts all tries, the first included: with 3, the third busy exit is final and
    // the board fails. No retry is planned once the board has left or the jobs are being
    // interrupted.
    if (exitCode == kBusy && board.present && !interrupting_ && board.attempts < options_.busyAttempts) {
        // Another process held the hub, and nothing was done to the board: it is tried again
        // shortly, and only the outcome of its last try counts.
        auto wait = options_.busyBackoff;
        // The wait doubles with each try up to the cap: from 2 s with a cap of 30 s it is 2, 4, 8,
        // 16, then 30. The loop ends at the cap, so many tries cannot overflow it.
        for (uint32_t tried = 1; tried < board.attempts && wait < options_.busyBackoffMost; ++tried) wait *= 2;
        wait = std::min(wait, options_.busyBackoffMost);
        board.state = BoardState::Waiting;
        board.exitCode = exitCode;
        // The slot is free for others during the wait; the board just remembers it and takes it
        // back if it can.
        board.retryAt = now + wait;
        retries_.push_back(&board);
        send({{"event", "job-retrying"},
              {"board", board.id},
              {"slot", board.slot ? nlohmann::json(*board.slot) : nlohmann::json(nullptr)},
              {"instance", board.hub.instance},
              {"hw_id", board.hub.hwId},
              {"exit_code", exitCode},
              {"message", board.message},
              {"after_seconds", std::chrono::duration<double>(wait).count()}},
             now);
        return;
    }
    // Busy, and gone meanwhile: nothing was done to the board before it left.
    finish(board, exitCode, now, exitCode == kBusy && !board.present ? std::optional(BoardState::Unplugged) : std::nullopt);
}

// Settles a board for good; ended is set here alone. A state passed in overrides the exit code,
// otherwise 0 is passed, 4 interrupted, and the rest failed, with 3 looked at more closely. Take
// the board off retries_ before or after the call, as this does not do it.
void Station::finish(Board& board, int exitCode, Clock::time_point now, std::optional<BoardState> state) {
    board.exitCode = exitCode;
    board.ended = now;
    board.retryAt.reset();
    if (state) {
        board.state = *state;
    } else if (exitCode == 0) {
        board.state = BoardState::Passed;
    } else if (exitCode == 4) {
        board.state = BoardState::Interrupted;
    } else {
        board.state = BoardState::Failed;
        if (exitCode == 3) {
            // No device: the board was pulled while its job ran, unless it is still listed.
            bool listed = false;
            try {
                // Asks for a fresh list because board.present dates from the last watch(), and a
                // job can end on a tick with no watch before it.
                for (const job::HubRecord& hub : lister_()) {
                    listed |= hub.instance == board.hub.instance && hub.hwId == board.hub.hwId;
                }
            } catch (const std::exception&) {
            }
            if (!listed) board.state = BoardState::Unplugged;
        }
    }
    send({{"event", "job-ended"},
          {"board", board.id},
          {"slot", board.slot ? nlohmann::json(*board.slot) : nlohmann::json(nullptr)},
          {"instance", board.hub.instance},
          {"hw_id", board.hub.hwId},
          {"outcome", boardStateName(board.state)},
          {"exit_code", exitCode},
          {"step", board.step},
          {"message", board.message},
          {"proof", proofOrNull(board)},
          {"seconds", board.started ? seconds(now - *board.started) : 0.0}},
         now);
    // Sent after the state is set, so the totals include this board.
    send({{"event", "totals"}, {"totals", totals(now)}}, now);
}

// Queued boards are skipped, while running jobs and planned retries go on to their end. A second
// call does nothing, so the first reason stands.
void Station::stopTaking(const std::string& reason) {
    if (!taking_) return;
    taking_ = false;
    for (Board* board : queue_) {
        board->state = BoardState::Skipped;
        board->skipReason = "the station stopped before its job";
    }
    queue_.clear();
    send({{"event", "station-stopping"}, {"reason", reason}}, Clock::now());
}

// Running jobs are asked to stop and end later through follow(). Boards waiting for a retry have
// no job to wait for, so they finish now with their busy exit code. Taking goes on unless
// stopTaking() is called too, and queued boards could still start.
void Station::interruptJobs() {
    // Set first, so that a job which exits busy from here on is finished and not retried.
    interrupting_ = true;
    for (Running& run : running_) run.job->interrupt();
    const std::vector<Board*> waiting = std::move(retries_);
    retries_.clear();
    for (Board* board : waiting) finish(*board, board->exitCode.value_or(kBusy), Clock::now());
}

// The queue needs no test: stopTaking() empties it, and watch() adds nothing to it afterwards.
bool Station::done() const { return !taking_ && running_.empty() && retries_.empty(); }

// One interrupted board outranks any failure and gives 4; an unplugged one counts as a failure.
// Skipped, waiting and running boards do not weigh in, so the code is final once done() is true.
int Station::exitCode() const {
    bool failed = false;
    for (const Board& board : boards_) {
        if (board.state == BoardState::Interrupted) return 4;
        failed |= board.state == BoardState::Failed || board.state == BoardState::Unplugged;
    }
    return failed ? 1 : 0;
}

nlohmann::json Station::totals(Clock::time_point now) const {
    // Indexed by the state's value, one place for each of the seven states; a new state needs a
    // larger array.
    uint64_t count[7] = {};
    for (const Board& board : boards_) ++count[static_cast<size_t>(board.state)];
    const uint64_t passed = count[static_cast<size_t>(BoardState::Passed)];
    const uint64_t failed = count[static_cast<size_t>(BoardState::Failed)];
    const uint64_t unplugged = count[static_cast<size_t>(BoardState::Unplugged)];
    // Interrupted boards say nothing about quality and stay out of the yield: 8 passed, 1 failed
    // and 1 unplugged give 0.8, however many were interrupted.
    const uint64_t judged = passed + failed + unplugged;
    const double hours = seconds(now - started_) / 3600;
    return {{"passed", passed},
            {"failed", failed},
            {"interrupted", count[static_cast<size_t>(BoardState::Interrupted)]},
            {"unplugged", unplugged},
            {"running", count[static_cast<size_t>(BoardState::Running)]},
            {"waiting", count[static_cast<size_t>(BoardState::Waiting)]},
            {"yield", judged ? static_cast<double>(passed) / static_cast<double>(judged) : 0.0},
            {"boards_per_hour", hours > 0 ? static_cast<double>(judged) / hours : 0.0}};
}

namespace {

// The elapsed time grows with now until the board has ended. While it waits for a retry it still
// counts from its last start.
nlohmann::json boardJson(const Board& board, Clock::time_point now) {
    nlohmann::json entry = {{"board", board.id},
                            {"slot", board.slot ? nlohmann::json(*board.slot) : nlohmann::json(nullptr)},
                            {"instance", board.hub.instance},
                            {"hw_id", board.hub.hwId},
                            {"path", board.hub.path},
                            {"state", boardStateName(board.state)},
                            {"present", board.present},
                            {"phase", board.phase},
                            {"bank", board.bank ? nlohmann::json(*board.bank) : nlohmann::json(nullptr)},
                            {"percent", board.percent},
                            {"arrived", isoTime(board.arrived)},
                            {"started", timeOrNull(board.started)},
                            {"ended", timeOrNull(board.ended)},
                            {"elapsed", board.started ? seconds((board.ended ? *board.ended : now) - *board.started) : 0.0},
                            {"exit_code", board.exitCode ? nlohmann::json(*board.exitCode) : nlohmann::json(nullptr)},
                            {"step", board.step},
                            {"message", board.state == BoardState::Skipped ? board.skipReason : board.message},
                            {"proof", proofOrNull(board)}};
    return entry;
}

nlohmann::json resultJson(const Board& board) {
    return {{"board", board.id},
            {"instance", board.hub.instance},
            {"hw_id", board.hub.hwId},
            {"outcome", boardStateName(board.state)},
            {"exit_code", board.exitCode ? nlohmann::json(*board.exitCode) : nlohmann::json(nullptr)},
            {"step", board.step},
            {"message", board.message},
            {"proof", proofOrNull(board)},
            {"started", timeOrNull(board.started)},
            {"ended", timeOrNull(board.ended)},
            {"seconds", board.started && board.ended ? seconds(*board.ended - *board.started) : 0.0}};
}

}  // namespace

nlohmann::json Station::history(size_t last) const {
    std::vector<const Board*> ended;
    for (const Board& board : boards_) {
        if (board.ended) ended.push_back(&board);
    }
    // Boards are stored by arrival, so they are sorted by end. The stable sort keeps arrival order
    // for those that ended in the same round.
    std::stable_sort(ended.begin(), ended.end(), [](const Board* a, const Board* b) { return *a->ended < *b->ended; });
    nlohmann::json list = nlohmann::json::array();
    // Gives the last results, oldest first: with 60 ended and last = 50 it starts at index 10. The
    // comparison keeps the unsigned subtraction from wrapping when there are fewer.
    for (size_t i = ended.size() > last ? ended.size() - last : 0; i < ended.size(); ++i) list.push_back(resultJson(*ended[i]));
    return list;
}

nlohmann::json Station::state(Clock::time_point now) const {
    nlohmann::json boards = nlohmann::json::array();
    for (const Board& board : boards_) {
        if (board.state != BoardState::Skipped) boards.push_back(boardJson(board, now));
    }
    nlohmann::json slots = nlohmann::json::array();
    for (const auto& slot : slots_) slots.push_back(slot ? nlohmann::json(*slot) : nlohmann::json(nullptr));
    // Boards passed and failed per interval of the run, by the time their job ended.
    nlohmann::json chart = nlohmann::json::array();
    const auto interval = std::chrono::duration_cast<Clock::duration>(options_.chartInterval);
    // Each interval includes its start and excludes its end, so a job ending on a boundary is
    // counted once, in the later one. At 700 s with intervals of 300 s there are three, the last
    // still open. The interval must be above zero, or the loop would not end.
    for (Clock::time_point from = started_; from <= now; from += interval) {
        uint64_t passed = 0, failed = 0;
        for (const Board& board : boards_) {
            if (!board.ended || *board.ended < from || *board.ended >= from + interval) continue;
            passed += board.state == BoardState::Passed;
            failed += board.state == BoardState::Failed || board.state == BoardState::Unplugged;
        }
        chart.push_back({{"start", isoTime(from)},
                         {"seconds", options_.chartInterval.count()},
                         {"passed", passed},
                         {"failed", failed}});
    }
    return {{"package", {{"name", options_.packageName}, {"version", options_.packageVersion}}},
            {"started", isoTime(started_)},
            {"now", isoTime(now)},
            {"slots", options_.slots},
            {"stopping", !taking_},
            {"boards", boards},
            {"slot_boards", slots},
            {"totals", totals(now)},
            {"chart", chart},
            {"recent", history(kRecentResults)}};
}

// Lists boards in order of arrival whose job was started at least once; skipped ones are left out.
// A job still running would be listed without an end, so take the report once done() is true.
nlohmann::json Station::report() const {
    nlohmann::json jobs = nlohmann::json::array();
    uint64_t passed = 0, failed = 0, interrupted = 0, unplugged = 0;
    for (const Board& board : boards_) {
        if (!board.started) continue;
        jobs.push_back(resultJson(board));
        passed += board.state == BoardState::Passed;
        failed += board.state == BoardState::Failed;
        unplugged += board.state == BoardState::Unplugged;
        interrupted += board.state == BoardState::Interrupted;
    }
    return {{"package", {{"name", options_.packageName}, {"version", options_.packageVersion}}},
            {"started", isoTime(started_)},
            {"ended", isoTime(Clock::now())},
            // The station's own processor time, its jobs' not included.
            {"cpu_seconds", static_cast<double>(std::clock()) / CLOCKS_PER_SEC},
            {"passed", passed},
            {"failed", failed},
            {"unplugged", unplugged},
            {"interrupted", interrupted},
            {"exit_code", exitCode()},
            {"jobs", jobs}};
}

}  // namespace Tolvar::station
