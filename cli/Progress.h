#pragma once

// Progress of a long step: a named phase and a count of bytes (or a percentage) done. On a
// terminal it is one bar redrawn in place; in a log it is a plain line now and then; with
// --json or --quiet it is nothing. Lines that must stay (the proof of each bank) go through
// note(), which keeps them clear of the bar.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace Tolvar::cli {

enum class ProgressStyle { None, Lines, Bar };

/// What the progress shows at one moment.
struct ProgressSnapshot {
    std::string phase;
    uint64_t done = 0;
    uint64_t total = 0;
    double elapsed = 0;      // seconds since the count started
    bool percent = false;    // done/total is a percentage reported by the hub library
};

/// One bar line of exactly `width` columns or fewer: phase, bar, amounts, rate, time left.
std::string renderBar(const ProgressSnapshot& snapshot, int width);
/// One log line: "Writing bank 3: 192 KiB of 320 KiB (60%), 45.2 KiB/s, 0:03 left".
std::string renderLine(const ProgressSnapshot& snapshot);

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress(ProgressStyle style, std::FILE* out);
    ~Progress();

    ProgressStyle style() const { return style_; }
    /// Starts a count of `total` bytes (or, with `percent`, a percentage up to 100).
    void start(uint64_t total, bool percent = false);
    /// Names what is being done now ("Erasing bank 3").
    void phase(std::string name);
    void advance(uint64_t amount);
    void set(uint64_t done);
    /// A line that stays, printed on `to` above the bar (or between the log lines); also when
    /// the progress itself shows nothing.
    void note(const std::string& line, std::FILE* to);
    /// Ends the count: the bar is cleared away.
    void finish();

private:
    void drawLocked(bool force);
    void clearLocked();
    ProgressSnapshot snapshotLocked() const;

    ProgressStyle style_;
    std::FILE* out_;
    std::mutex mutex_;
    bool active_ = false;
    bool barShown_ = false;
    ProgressSnapshot state_;
    Clock::time_point started_;
    Clock::time_point lastDraw_;
    uint64_t lastLinePercent_ = 0;
};

}  // namespace Tolvar::cli
