/*
 * Turns the station's board list into one text for a scrape. A single pass over the boards tallies
 * running and waiting ones and, per outcome, the jobs that ended with their times; the families
 * are then written one after the other from those tallies. No tally is kept between calls: the
 * totals can serve as counters because Station.cpp never takes a board off its list or changes an
 * outcome once set.
 */
#include "station/Metrics.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace Tolvar::station {

namespace {

/// The outcomes of a job that ended, as the report counts them.
constexpr std::pair<BoardState, const char*> kOutcomes[] = {{BoardState::Passed, "passed"},
                                                            {BoardState::Failed, "failed"},
                                                            {BoardState::Unplugged, "unplugged"},
                                                            {BoardState::Interrupted, "interrupted"}};

// to_chars gives the shortest text that reads back as the same value and ignores the locale, so
// the decimal sign is always a point: 5.0 becomes "5", which is also how a bucket's bound appears
// in its le label.
std::string number(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

std::string number(uint64_t value) { return std::to_string(value); }

/// A label's value with its backslashes, quotes and line ends escaped, as the format asks.
std::string labelValue(std::string_view text) {
    // One pass over the source characters, so a backslash added for a quote is not escaped again:
    // a"b becomes a\"b.
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

// Collects the text in call order. The format wants a family's header before its samples and its
// samples together, so call family() once and then sample() for that family; nothing here checks
// it. Help texts and label names go in unescaped and must hold no line end.
class Exposition {
public:
    void family(const std::string& name, const char* type, const char* help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ");
        text_.append(type).append("\n");
    }
    // The name is given in full because a histogram's samples add _bucket, _sum or _count to the
    // family's name. Without labels the braces are left out; with one the line reads
    // tolvar_station_boards{state="running"} 2.
    void sample(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> labels,
                const std::string& value) {
        text_ += name;
        if (labels.size() > 0) {
            text_ += '{';
            bool first = true;
            // Appended piece by piece: gcc 12 misreads a sum of texts that starts with a literal
            // as an overlapping copy.
            for (const auto& [label, value] : labels) {
                // Inside this loop value is the label's; the sample's own value is appended after
                // the closing brace.
                if (!first) text_ += ',';
                text_.append(label).append("=\"").append(labelValue(value)).append("\"");
                first = false;
            }
            text_ += '}';
        }
        text_.append(" ").append(value).append("\n");
    }
    // Moves the text out, so it is the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

std::string metricsText(const Station& station, const MetricsContext& context, Clock::time_point now) {
    constexpr size_t kBuckets = std::size(kJobSecondsBuckets);
    struct Jobs {
        uint64_t count = 0;
        double seconds = 0;
        // One count per bound, each including the jobs of all smaller bounds, as a Prometheus
        // histogram requires.
        std::array<uint64_t, kBuckets> atMost{};
    };
    std::array<Jobs, std::size(kOutcomes)> jobs{};
    uint64_t running = 0, waiting = 0;
    for (const Board& board : station.boards()) {
        running += board.state == BoardState::Running;
        waiting += board.state == BoardState::Waiting;
        // A board without a start time never had a job, such as one that was refused, and belongs
        // in no outcome.
        if (!board.started || !board.finished()) continue;
        for (size_t o = 0; o < std::size(kOutcomes); ++o) {
            if (kOutcomes[o].first != board.state) continue;
            // A retry sets started anew, so the time runs from the last try and leaves out earlier
            // ones that found the hub busy.
            const double seconds = std::chrono::duration<double>(board.ended.value_or(now) - *board.started).count();
            ++jobs[o].count;
            jobs[o].seconds += seconds;
            // A job of 25 s adds one to the nine bounds from 30 up and none to 5, 10 and 20. One
            // of 1500 s fits no bound and shows in +Inf alone.
            for (size_t b = 0; b < kBuckets; ++b) jobs[o].atMost[b] += seconds <= kJobSecondsBuckets[b];
        }
    }

    Exposition out;
    out.family("tolvar_build_info", "gauge", "The tool and the conductor library that run the station.");
    out.sample("tolvar_build_info", {{"version", context.toolVersion}, {"library_version", context.libraryVersion}}, "1");
    out.family("tolvar_station_info", "gauge", "The station and the package it installs.");
    out.sample("tolvar_station_info",
               {{"station", context.station},
                {"package", station.options().packageName},
                {"package_version", station.options().packageVersion}},
               "1");
    out.family("tolvar_station_start_time_seconds", "gauge", "When the station started, in seconds since 1970.");
    out.sample("tolvar_station_start_time_seconds", {},
               number(std::chrono::duration<double>(station.started().time_since_epoch()).count()));
    out.family("tolvar_station_slots", "gauge", "Jobs the station runs at a time.");
    // The cast picks the integer overload; another integer type could convert to either one, and
    // the call would be ambiguous.
    out.sample("tolvar_station_slots", {}, number(static_cast<uint64_t>(station.options().slots)));
    out.family("tolvar_station_boards", "gauge", "Boards whose job runs now, and boards waiting for a slot.");
    out.sample("tolvar_station_boards", {{"state", "running"}}, number(running));
    out.sample("tolvar_station_boards", {{"state", "waiting"}}, number(waiting));
    out.family("tolvar_station_jobs_total", "counter", "Jobs that ended, by outcome.");
    // Outcomes with no jobs are written as 0 too, so each series exists from the first scrape.
    for (size_t o = 0; o < std::size(kOutcomes); ++o) {
        out.sample("tolvar_station_jobs_total", {{"outcome", kOutcomes[o].second}}, number(jobs[o].count));
    }
    out.family("tolvar_station_job_duration_seconds", "histogram", "The time from a job's start to its end, by outcome.");
    for (size_t o = 0; o < std::size(kOutcomes); ++o) {
        const std::string outcome = kOutcomes[o].second;
        for (size_t b = 0; b < kBuckets; ++b) {
            out.sample("tolvar_station_job_duration_seconds_bucket", {{"outcome", outcome}, {"le", number(kJobSecondsBuckets[b])}},
                       number(jobs[o].atMost[b]));
        }
        // The format requires the +Inf bucket to equal _count, so both come from the same number.
        out.sample("tolvar_station_job_duration_seconds_bucket", {{"outcome", outcome}, {"le", "+Inf"}}, number(jobs[o].count));
        out.sample("tolvar_station_job_duration_seconds_sum", {{"outcome", outcome}}, number(jobs[o].seconds));
        out.sample("tolvar_station_job_duration_seconds_count", {{"outcome", outcome}}, number(jobs[o].count));
    }
    // Without a database the three families are absent, rather than showing a database that is
    // down.
    if (context.historyDb) {
        out.family("tolvar_history_db_up", "gauge", "Whether the last attempt to send the history reached the line's database.");
        out.sample("tolvar_history_db_up", {}, context.historyDb->up ? "1" : "0");
        out.family("tolvar_history_db_sent_records_total", "counter", "History records the line's database took from this station.");
        out.sample("tolvar_history_db_sent_records_total", {}, number(context.historyDb->sent));
        out.family("tolvar_history_db_pending_records", "gauge", "History records the line's database has not taken yet.");
        out.sample("tolvar_history_db_pending_records", {}, number(context.historyDb->pending));
    }
    return out.take();
}

}  // namespace Tolvar::station
