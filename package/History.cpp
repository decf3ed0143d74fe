#include "package/History.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <system_error>

#include "package/Error.h"
#include "package/Paths.h"
#include "package/System.h"

namespace Tolvar::package::history {

namespace {

using nlohmann::json;

template <typename T>
json orNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

/// A line that a writer finished: a JSON object with the keys every record has.
bool isRecord(const json& value) {
    return value.is_object() && value.contains("start") && value["start"].is_string() && value.contains("command") &&
           value["command"].is_string();
}

}  // namespace

std::string outcomeName(int exitCode) {
    static const char* const kNames[] = {"done", "device-fault", "bad-input", "no-device", "interrupted", "busy"};
    if (exitCode >= 0 && exitCode < static_cast<int>(std::size(kNames))) return kNames[exitCode];
    return "exit-" + std::to_string(exitCode);
}

std::string utcText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date{day};
    const hh_mm_ss clock{milliseconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string hostName() { return sys::hostName(); }

json toJson(const Record& record) {
    json files = json::array();
    for (const FileWritten& file : record.files) files.push_back({{"path", file.path}, {"sha256", file.sha256}});
    json hub = nullptr;
    if (record.hub) hub = {{"instance", record.hub->instance}, {"hw_id", record.hub->hwId}, {"path", record.hub->path}};
    json package = nullptr;
    if (record.package) package = {{"name", record.package->name}, {"version", record.package->version}};
    return {{"start", utcText(record.start)},
            {"end", utcText(record.end)},
            {"tool_version", record.toolVersion},
            {"library_version", record.libraryVersion},
            {"host", record.host.empty() ? hostName() : record.host},
            {"hub", hub},
            {"command", record.command},
            {"package", package},
            {"files", files},
            {"banks", record.banks},
            {"pd_before", orNull(record.pdBefore)},
            {"pd_after", orNull(record.pdAfter)},
            {"proof", record.proof.empty() ? json(nullptr) : json(record.proof)},
            {"written", orNull(record.written)},
            {"left_alone", orNull(record.leftAlone)},
            {"outcome", record.outcome.empty() ? outcomeName(record.exitCode) : record.outcome},
            {"exit_code", record.exitCode},
            {"message", record.message}};
}

std::filesystem::path defaultLog() { return stateFolder() / "history.jsonl"; }

void append(const Record& record, const std::filesystem::path& log) {
    // One line: the dump escapes every line end inside the texts, and text that is not UTF-8
    // (a file name on POSIX is bytes) becomes U+FFFD rather than a line no reader can parse.
    const std::string line = toJson(record).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    try {
        if (log.has_parent_path()) std::filesystem::create_directories(log.parent_path());
        sys::appendLine(log, line);
    } catch (const std::system_error& e) {
        throw Error("cannot add the job to the history '" + toUtf8(log) + "': " + e.code().message() +
                    "; check that the folder is writable");
    }
}

Listing read(const std::filesystem::path& log, std::optional<size_t> last) {
    Listing listing;
    std::error_code error;
    if (!std::filesystem::exists(log, error)) return listing;
    std::ifstream in(log, std::ios::binary);
    if (!in) throw Error("cannot read the history '" + toUtf8(log) + "'; check its permissions");
    listing.exists = true;
    std::deque<json> kept;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json value = json::parse(line, nullptr, false);
        if (value.is_discarded() || !isRecord(value)) {
            listing.damagedLines.push_back(number);
            continue;
        }
        kept.push_back(std::move(value));
        if (last && kept.size() > *last) kept.pop_front();
    }
    listing.records.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return listing;
}

}  // namespace Tolvar::package::history
