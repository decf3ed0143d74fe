/*
 * Turns a running count into a bar redrawn in place or into occasional log lines. start() resets
 * the state, phase(), advance() and set() change it and then draw through drawLocked(), which
 * decides whether output is due and renders a snapshot with renderBar() or renderLine(). Drawing
 * happens only between start() and finish(). The public calls that touch the state take the mutex,
 * so they may come from different threads, while the helpers ending in Locked expect it to be held
 * already.
 */
#include "cli/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include "cli/Numbers.h"
#include "cli/System.h"

namespace Tolvar::cli {

namespace {

// Below this the rate is mostly start-up noise.
constexpr double kSteadyAfter = 0.5;
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(2);

/// "64.2/296.9 KiB": both in the unit of the total, short enough to leave the bar its room.
std::string amounts(const ProgressSnapshot& s) {
    if (s.percent) return std::to_string(s.done) + "%";
    const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
    int unit = 0;
    double scale = 1;
    // The total alone picks the unit, so it does not change as the count grows. With a total of
    // 1536 and 512 done, the scale becomes 1024 and the text is "0.5/1.5 KiB"; a total of 1023
    // stays in bytes.
    while (unit < 3 && static_cast<double>(s.total) >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    char text[64];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu/%llu bytes", static_cast<unsigned long long>(s.done),
                      static_cast<unsigned long long>(s.total));
    } else {
        std::snprintf(text, sizeof text, "%.1f/%.1f %s", static_cast<double>(s.done) / scale,
                      static_cast<double>(s.total) / scale, units[unit]);
    }
    return text;
}

std::string rate(const ProgressSnapshot& s) {
    // This is the average since start(), not the current speed. A percentage has no byte rate, so
    // it gives an empty string, which the callers leave out.
    if (s.percent || s.elapsed < kSteadyAfter || s.done == 0) return {};
    return byteSize(static_cast<uint64_t>(s.done / s.elapsed)) + "/s";
}

std::string timeLeft(const ProgressSnapshot& s) {
    // Besides hiding early noise, these checks prevent a division by zero and an unsigned wrap in
    // total - done. With 25 of 100 done after 10 s, the estimate is 10 * 75 / 25 = 30 s.
    if (s.elapsed < kSteadyAfter || s.done == 0 || s.done >= s.total) return {};
    const double left = s.elapsed * static_cast<double>(s.total - s.done) / static_cast<double>(s.done);
    return clock(left) + " left";
}

double fraction(const ProgressSnapshot& s) {
    if (s.total == 0) return 0;
    // Capped at 1 because done may pass the total; renderBar would otherwise compute a negative
    // number of empty cells.
    return std::min(1.0, static_cast<double>(s.done) / static_cast<double>(s.total));
}

}  // namespace

std::string renderBar(const ProgressSnapshot& s, int width) {
    if (s.total == 0) return s.phase + "...";  // a step with nothing to count
    // Room is kept for the longest amounts, rate and time left, so the bar keeps its length
    // while the numbers beside it change.
    constexpr int kHead = 20;
    constexpr int kTailRoom = 40;
    std::string tail = "  " + amounts(s);
    for (const std::string& part : {rate(s), timeLeft(s)}) {
        if (!part.empty()) tail += "  " + part;
    }
    std::string head = s.phase;
    if (head.size() < kHead) head.resize(kHead, ' ');
    // The 1 leaves the last column free and the 3 covers " [" and "]". A width of 80 gives 16
    // cells, 104 or more gives the full 40, and below 74 fewer than 10 remain, so the bar is
    // dropped.
    const int cells = std::min(40, width - 1 - kHead - 3 - kTailRoom);
    std::string line;
    if (cells < 10) {
        line = s.phase + tail;  // too narrow for a bar: the words alone
    } else {
        const int filled = static_cast<int>(std::floor(fraction(s) * cells));
        line = head + " [" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(cells - filled), '.') + "]" + tail;
    }
    // A line that wrapped could not be erased by a carriage return, so it is cut from the end,
    // losing the time left first.
    if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(std::max(0, width - 1)));
    return line;
}

std::string renderLine(const ProgressSnapshot& s) {
    if (s.total == 0) return s.phase + "...";
    std::string line = s.phase + ": ";
    if (s.percent) {
        line += std::to_string(s.done) + "%";
    } else {
        line += byteSize(s.done) + " of " + byteSize(s.total) + " (" +
                std::to_string(static_cast<int>(fraction(s) * 100)) + "%)";
    }
    for (const std::string& part : {rate(s), timeLeft(s)}) {
        if (!part.empty()) line += ", " + part;
    }
    return line;
}

Progress::Progress(ProgressStyle style, std::FILE* out) : style_(style), out_(out) {}

Progress::~Progress() { finish(); }

void Progress::start(uint64_t total, bool percent) {
    std::lock_guard lock(mutex_);
    active_ = true;
    // This clears the phase too, so phase() has to be called after start().
    state_ = ProgressSnapshot{};
    state_.total = total;
    state_.percent = percent;
    started_ = lastDraw_ = Clock::now();
    lastLinePercent_ = 0;
}

void Progress::phase(std::string name) {
    std::lock_guard lock(mutex_);
    state_.phase = std::move(name);
    // Forcing shows a new name on the bar at once; in the log style it has no effect, and the name
    // waits for the next line due.
    drawLocked(true);
}

void Progress::advance(uint64_t amount) {
    std::lock_guard lock(mutex_);
    state_.done += amount;
    drawLocked(false);
}

void Progress::set(uint64_t done) {
    std::lock_guard lock(mutex_);
    state_.done = done;
    drawLocked(false);
}

void Progress::note(const std::string& line, std::FILE* to) {
    std::lock_guard lock(mutex_);
    clearLocked();
    std::fprintf(to, "%s\n", line.c_str());
    // Flushed before the bar is redrawn, so the line comes out ahead of it even when the two use
    // different streams.
    std::fflush(to);
    if (active_) drawLocked(true);
}

// Safe to repeat, as the destructor does: with no bar shown, nothing is erased. Later counts are
// still stored but not drawn until the next start().
void Progress::finish() {
    std::lock_guard lock(mutex_);
    clearLocked();
    active_ = false;
    std::fflush(out_);
}

ProgressSnapshot Progress::snapshotLocked() const {
    ProgressSnapshot s = state_;
    s.elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    return s;
}

void Progress::drawLocked(bool force) {
    if (!active_ || style_ == ProgressStyle::None) return;
    const auto now = Clock::now();
    if (style_ == ProgressStyle::Bar) {
        // The last condition lets the final update through however soon it comes, so the bar can
        // reach its full length.
        if (!force && now - lastDraw_ < kBarInterval && state_.done < state_.total) return;
        lastDraw_ = now;
        // The escape sequence erases what is left of a longer previous line.
        std::fprintf(out_, "\r%s\x1b[K", renderBar(snapshotLocked(), sys::terminalWidth()).c_str());
        barShown_ = true;
        std::fflush(out_);
        return;
    }
    // A log gets a line every few seconds, and a percentage every tenth of the way.
    const bool due = now - lastDraw_ >= kLineInterval;
    // After a line at 34% the mark is rounded down to 30, so the next step falls at 40%, not 44%.
    const bool step = state_.percent && state_.done >= lastLinePercent_ + 10;
    if (!due && !step) return;
    lastDraw_ = now;
    if (state_.percent) lastLinePercent_ = state_.done / 10 * 10;
    std::fprintf(out_, "%s\n", renderLine(snapshotLocked()).c_str());
    std::fflush(out_);
}

void Progress::clearLocked() {
    // Only the bar style sets this flag, so no escape codes reach a log.
    if (!barShown_) return;
    std::fprintf(out_, "\r\x1b[K");
    barShown_ = false;
}

}  // namespace Tolvar::cli
