// tolvar history: the jobs recorded in the history file, oldest first.

#include "cli/HistoryCommand.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/Options.h"
#include "cli/System.h"
#include "package/Database.h"
#include "package/Error.h"
#include "package/History.h"
#include "package/LineHistory.h"
#include "package/Paths.h"

namespace Tolvar::cli {

namespace {

struct HistoryOptions {
    std::string last;     // empty: every record
    std::string board;    // a part of the board's hardware identifier; empty: every board
    std::string station;  // a station's name; empty: every station
    std::string since;    // a time or an age ("2025-01-31T09:00", "12h"); empty: from the first
    bool send = false;    // send this machine's records the line's database lacks, then list
};

/// How long reading the line's history may take, its connection included.
constexpr std::chrono::seconds kLineBudget{30};

/// A text of the history file as one line that cannot steer the terminal: the file is only
/// data, and a hand-edited or damaged one may hold anything.
std::string printable(const nlohmann::json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return text;
}

/// The columns of a listing: the time, the station (of the line's records), the command, the
/// hub, the package, the outcome and the message.
using Row = std::array<std::string, 7>;

/// "2025-01-31 09:12:03Z", "install", "hub 101", "board-c 2.1.0", "done (0)", "Done: ..."; for
/// a job that left only its start line the outcome says "interrupted (no end recorded)". With
/// `withStation`, the station (or the host of a job run by hand) after the time.
Row row(const nlohmann::json& record, bool withStation) {
    std::string start = printable(record.value("start", nlohmann::json()));
    if (start.size() >= 19 && start[10] == 'T') start = start.substr(0, 10) + " " + start.substr(11, 8) + "Z";
    const nlohmann::json hub = record.value("hub", nlohmann::json());
    const std::string where = hub.is_object() ? "hub " + printable(hub.value("instance", nlohmann::json())) : "-";
    const nlohmann::json package = record.value("package", nlohmann::json());
    const std::string what = package.is_object() ? printable(package.value("name", nlohmann::json())) + " " +
                                                       printable(package.value("version", nlohmann::json()))
                                                 : "-";
    // A job whose end line is missing has no exit code: its outcome says so.
    const nlohmann::json code = record.value("exit_code", nlohmann::json());
    const std::string outcome =
        printable(record.value("outcome", nlohmann::json())) + (code.is_null() ? "" : " (" + printable(code) + ")");
    std::string station;
    if (withStation) {
        const nlohmann::json name = record.value("station", nlohmann::json());
        station = printable(name.is_string() ? name : record.value("host", nlohmann::json()));
    }
    return {start, station, printable(record.value("command", nlohmann::json())), where, what, outcome,
            printable(record.value("message", nlohmann::json()))};
}

/// The columns a text takes on a terminal: one for each character of its UTF-8.
size_t columns(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

/// The records as lines whose columns are as wide as their widest entry, two spaces apart;
/// the message, last, as long as it is.
void listRecords(Console& console, const std::vector<nlohmann::json>& records, bool withStation) {
    constexpr size_t kStation = 1, kMessage = 6;
    std::vector<Row> rows;
    for (const nlohmann::json& record : records) rows.push_back(row(record, withStation));
    std::array<size_t, kMessage> width{};
    for (const Row& r : rows) {
        for (size_t i = 0; i < kMessage; ++i) width[i] = std::max(width[i], columns(r[i]));
    }
    for (const Row& r : rows) {
        std::string text;
        for (size_t i = 0; i < kMessage; ++i) {
            if (i == kStation && !withStation) continue;
            text += r[i] + std::string(width[i] - columns(r[i]) + 2, ' ');
        }
        text += r[kMessage];
        text.erase(text.find_last_not_of(' ') + 1);
        console.answer(text);
    }
}

/// --since: a UTC date ("2025-01-31"), a date and time ("2025-01-31T09:00", seconds and a final Z
/// optional, a space for the T), or an age ("90m", "12h", "7d") back from now.
std::chrono::system_clock::time_point sinceOption(const std::string& text) {
    using namespace std::chrono;
    const auto refuse = [&] {
        return badInput("--since '" + text + "' is neither a UTC time (2025-01-31, 2025-01-31T09:00) nor an age "
                        "(90m, 12h, 7d)");
    };
    if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
        const uint64_t count = numberOption("--since", text.substr(0, text.size() - 1), 100000000);
        const char unit = text.back();
        const seconds each = unit == 's' ? 1s : unit == 'm' ? 1min : unit == 'h' ? 1h : unit == 'd' ? days(1) : 0s;
        if (each == 0s) throw refuse();
        return system_clock::now() - each * static_cast<int64_t>(count);
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const char* c = text.c_str();
    if (std::sscanf(c, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) throw refuse();
    std::string rest = text.substr(10);
    if (!rest.empty() && rest.back() == 'Z') rest.pop_back();
    if (!rest.empty()) {
        used = 0;
        const int got = std::sscanf(rest.c_str() + 1, "%2d:%2d%n:%2d%n", &h, &mi, &used, &s, &used);
        if ((rest[0] != 'T' && rest[0] != ' ') || got < 2 || static_cast<size_t>(used) + 1 != rest.size()) throw refuse();
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) throw refuse();
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

/// The line's records, from its database.
void listLine(Console& console, const HistoryOptions& options, const package::history::Filter& filter,
              std::optional<size_t> last, const std::filesystem::path& log) {
    const std::string& target = console.options().historyDb;
    const std::string database = package::db::shown(target);
    if (options.send) {
        const package::history::Delivery sent = package::history::deliver(log, target, kLineBudget);
        console.doc()["history_db"] = {{"database", database}, {"sent", sent.sent}, {"pending", sent.pending}};
        if (!sent.error.empty()) {
            throw Failure(ExitCode::NoDevice, "the line's database did not take this machine's history: " + sent.error);
        }
        console.say("sent " + std::to_string(sent.sent) + " record(s) of '" + package::toUtf8(log) + "' to " + database +
                    " (" + std::to_string(sent.added) + " new to it)");
    }
    std::vector<nlohmann::json> records;
    try {
        records = package::history::lineRecords(target, filter, last, kLineBudget);
    } catch (const package::db::DatabaseError& e) {
        throw Failure(ExitCode::NoDevice, std::string("cannot read the line's history: ") + e.what());
    }
    nlohmann::json list = nlohmann::json::array();
    for (const nlohmann::json& record : records) list.push_back(record);
    console.doc()["records"] = list;
    if (records.empty()) {
        console.answer("No jobs recorded in " + database + (filter.board.empty() && filter.station.empty() && !filter.since ? "" : " that pass the filters") + ".");
        return;
    }
    listRecords(console, records, true);
}

void runHistory(Console& console, const HistoryOptions& options) {
    std::optional<size_t> last;
    if (!options.last.empty()) {
        last = static_cast<size_t>(numberOption("--last", options.last, std::numeric_limits<uint32_t>::max()));
        if (*last == 0) throw badInput("--last 0 lists nothing; give the number of jobs to show, 1 or more");
    }
    package::history::Filter filter{options.board, options.station, std::nullopt};
    if (!options.since.empty()) filter.since = sinceOption(options.since);
    if (options.send && console.options().historyDb.empty()) {
        throw badInput("--send sends the history to the line's database: give it with --history-db URL");
    }
    // --log FILE, before or after the command: the file the jobs were recorded in.
    std::filesystem::path log;
    package::history::Listing listing;
    try {
        log = historyFile(console.options().historyLog);
        if (!console.options().historyDb.empty()) return listLine(console, options, filter, last, log);
        listing = package::history::read(log, last, filter);
    } catch (const package::Error& e) {
        throw badInput(e.what());
    }
    const std::string shown = package::toUtf8(log);
    nlohmann::json records = nlohmann::json::array();
    for (const nlohmann::json& record : listing.records) records.push_back(record);
    console.doc()["records"] = records;
    if (!listing.damagedLines.empty()) {
        std::string numbers;
        for (size_t n : listing.damagedLines) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
        // A note, not a failure: the other records are listed all the same.
        console.error("note: skipped " + std::to_string(listing.damagedLines.size()) + " damaged line(s) of '" +
                      shown + "' (line " + numbers + ")");
    }
    if (!listing.exists) {
        console.answer("No jobs recorded yet (no history at '" + shown + "').");
        return;
    }
    if (listing.records.empty() && (!filter.board.empty() || !filter.station.empty() || filter.since)) {
        console.answer("No jobs in '" + shown + "' pass the filters.");
        return;
    }
    listRecords(console, listing.records, false);
}

}  // namespace

Command historyCommand() {
    Command command = makeCommand<HistoryOptions>(
        "history", "List the jobs of flash, erase, reset, pd update, install and the station on the boards, oldest first",
        [](CLI::App& app, HistoryOptions& o) {
            app.add_option("--last", o.last, "Only the last N jobs")->type_name("N");
            app.add_option("--board", o.board,
                           "Only the jobs on boards whose hardware identifier holds this text (letters in any case)")
                ->type_name("ID");
            app.add_option("--station", o.station, "Only the jobs of the station of this name")->type_name("NAME");
            app.add_option("--since", o.since,
                           "Only the jobs that started at this time (UTC, 2025-01-31 or 2025-01-31T09:00) or later, "
                           "or within this age (90m, 12h, 7d)")
                ->type_name("TIME");
            app.add_flag("--send", o.send,
                         "With --history-db: first send the records of this machine's history that the line's "
                         "database has not taken yet");
        },
        runHistory);
    command.usesHistory = true;
    command.json = JsonShape::Records;
    command.footer = "It reads the history file of the global --log FILE (default: history.jsonl in the user's "
                     "state folder), or with --history-db URL the line's database.";
    return command;
}

}  // namespace Tolvar::cli
