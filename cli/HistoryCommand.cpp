// tolvar history: the jobs recorded in the history file, oldest first.

#include <algorithm>
#include <limits>

#include "cli/Failure.h"
#include "cli/PackageCommands.h"
#include "cli/System.h"
#include "package/Error.h"
#include "package/History.h"
#include "package/Paths.h"

namespace Tolvar::cli {

namespace {

/// A text of the history file as one line that cannot steer the terminal: the file is only
/// data, and a hand-edited or damaged one may hold anything.
std::string printable(const nlohmann::json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return text;
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

/// "2025-01-31 09:12:03Z  install   hub 101  board-c 2.1.0  done (0)  Done: ...", and for a job
/// that left only its start line "... flash   hub 101  -  interrupted (no end recorded)".
std::string line(const nlohmann::json& record) {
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
    std::string text = padded(start, 20) + "  " + padded(printable(record["command"]), 10) + "  " + padded(where, 8) +
                       "  " + padded(what, 16) + "  " + padded(outcome, 16) + "  " +
                       printable(record.value("message", nlohmann::json()));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

}  // namespace

void runHistory(Console& console, const HistoryOptions& options) {
    std::optional<size_t> last;
    if (!options.last.empty()) {
        last = static_cast<size_t>(numberOption("--last", options.last, std::numeric_limits<uint32_t>::max()));
        if (*last == 0) throw badInput("--last 0 lists nothing; give the number of jobs to show, 1 or more");
    }
    // --log FILE, before or after the command: the file the jobs were recorded in.
    const std::string& named = console.options().historyLog;
    std::filesystem::path log;
    package::history::Listing listing;
    try {
        if (named.empty()) {
            log = package::history::defaultLog();
        } else if (auto path = sys::filePath(named)) {
            log = *path;
        } else {
            throw badInput("the path of --log '" + named + "' is not valid UTF-8 text; rename it");
        }
        listing = package::history::read(log, last);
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
    for (const nlohmann::json& record : listing.records) console.answer(line(record));
}

}  // namespace Tolvar::cli
