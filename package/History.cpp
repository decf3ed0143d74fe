/*
 * Turns job records into lines of JSON, appends them to a log, and reads the log back as a list of
 * jobs. A job may write two lines with one job id, a start line and an end line; the reader pairs
 * them by that id and marks a job whose end never came. Writing and reading share no state but the
 * log itself, so they depend on agreeing on the field names and on the one form of time stamp.
 * Lines that cannot be used are reported by number and do not stop the reading.
 */
#include "package/History.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <list>
#include <random>
#include <system_error>
#include <unordered_map>

#include "package/Digest.h"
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

// An empty text is written as null, so a reader sees one form for a field that was not filled in.
json orNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// Folds ASCII letters only, so the result does not hang on the locale and the bytes of UTF-8
// sequences stay as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsFolded(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char a, char b) { return lowerAscii(a) == lowerAscii(b); }) != text.end();
}

}  // namespace

// The least a line needs to count as a job. The type of `value` is tested first, because the
// lookups after it need an object; read() calls this before passes() for the same reason.
bool isRecord(const json& value) {
    return value.is_object() && value.contains("start") && value["start"].is_string() && value.contains("command") &&
           value["command"].is_string();
}

// The exit code is the index into the table, so the order of the names is the mapping: 2 gives
// "bad-input", while 6 or a negative code falls through to "exit-6" and the like.
std::string outcomeName(int exitCode) {
    static const char* const kNames[] = {"done", "device-fault", "bad-input", "no-device", "interrupted", "busy"};
    if (exitCode >= 0 && exitCode < static_cast<int>(std::size(kNames))) return kNames[exitCode];
    return "exit-" + std::to_string(exitCode);
}

std::string utcText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor goes to the earlier millisecond and day even before 1970, so the time of day is never
    // negative: 1 ms before the epoch gives 1969-12-31T23:59:59.999Z. The zero-padded fields keep
    // the text sortable for years 0 to 9999, which the `since` filter relies on.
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

std::string uuidText(std::array<uint8_t, 16> bytes, int version) {
    // The version goes into the high half of byte 6 and the variant bits 10 into the top of byte
    // 8; with version 4, 0xFF becomes 0x4F and 0xBF there. The other 122 bits stay as given.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = hexText(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string newJobId() {
    std::array<uint8_t, 16> bytes{};
    randomBytes(bytes);
    return uuidText(bytes, 4);
}

// Checks the shape only: 36 characters, dashes at the four fixed places and nowhere else, hex
// digits of either case between them. The version and variant bits are not looked at.
bool isJobId(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Catches both a missing dash and a stray one.
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

json toJson(const Record& record) {
    // Made as an array from the start, so a job without files is written as [] and not as null.
    json files = json::array();
    for (const FileWritten& file : record.files) files.push_back({{"path", file.path}, {"sha256", file.sha256}});
    json hub = nullptr;
    if (record.hub) hub = {{"instance", record.hub->instance}, {"hw_id", record.hub->hwId}, {"path", record.hub->path}};
    json package = nullptr;
    if (record.package) package = {{"name", record.package->name}, {"version", record.package->version}};
    // A start line knows nothing yet of how the job ends.
    const bool ended = record.kind != "start";
    return {{"schema", kRecordSchema},
            {"job_id", orNull(record.jobId)},
            {"record", record.kind},
            {"station", orNull(record.station)},
            {"start", utcText(record.start)},
            {"end", ended ? json(utcText(record.end)) : json(nullptr)},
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
            {"proof", orNull(record.proof)},
            {"written", orNull(record.written)},
            {"left_alone", orNull(record.leftAlone)},
            {"outcome", !ended ? json(nullptr) : record.outcome.empty() ? json(outcomeName(record.exitCode)) : json(record.outcome)},
            {"exit_code", ended ? json(record.exitCode) : json(nullptr)},
            {"message", ended ? json(record.message) : json(nullptr)}};
}

std::filesystem::path defaultLog() { return stateFolder() / "history.jsonl"; }

void append(const Record& record, const std::filesystem::path& log) {
    // One line: the dump escapes every line end inside the texts, and text that is not UTF-8
    // (a file name on POSIX is bytes) becomes U+FFFD rather than a line no reader can parse.
    const std::string line = toJson(record).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    try {
        // A bare file name has no parent, and there is then no folder to create.
        if (log.has_parent_path()) std::filesystem::create_directories(log.parent_path());
        sys::appendLine(log, line);
    } catch (const std::system_error& e) {
        throw Error("cannot add the job to the history '" + toUtf8(log) + "': " + e.code().message() +
                    "; check that the folder is writable");
    }
}

// The filters that are set must all hold, and an empty one lets everything through. The board
// matches as a part in any case ("ab12" finds "00AB12FF"), the station only as a whole. A record
// lacking a field that is filtered on is left out. `record` must be an object.
bool passes(const json& record, const Filter& filter) {
    if (!filter.board.empty()) {
        const json hub = record.value("hub", json());
        const json hwId = hub.is_object() ? hub.value("hw_id", json()) : json();
        if (!hwId.is_string() || !containsFolded(hwId.get<std::string>(), filter.board)) return false;
    }
    if (!filter.station.empty()) {
        const json station = record.value("station", json());
        if (!station.is_string() || station.get<std::string>() != filter.station) return false;
    }
    // Every writer stamps the start in one form, in UTC, so its text sorts as its time does.
    if (filter.since && !(record.value("start", json()).is_string() && record["start"].get<std::string>() >= utcText(*filter.since))) {
        return false;
    }
    return true;
}

Listing read(const std::filesystem::path& log, std::optional<size_t> last, const Filter& filter) {
    Listing listing;
    std::error_code error;
    if (!std::filesystem::exists(log, error)) return listing;
    std::ifstream in(log, std::ios::binary);
    if (!in) throw Error("cannot read the history '" + toUtf8(log) + "'; check its permissions");
    listing.exists = true;
    // The jobs so far, the last `last` of them. A job's start line holds its place until its end
    // line arrives and takes the job to the end of the list; the start lines still waiting for
    // theirs are found by job id.
    std::list<json> kept;
    std::unordered_map<std::string, std::list<json>::iterator> waiting;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        // Blank lines are no damage, but they still count, so the reported numbers match those of
        // an editor.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json value = json::parse(line, nullptr, false);
        if (value.is_discarded() || !isRecord(value)) {
            listing.damagedLines.push_back(number);
            continue;
        }
        if (!passes(value, filter)) continue;
        // Both are taken before `value` is moved into the list below.
        const std::string id = value.contains("job_id") && value["job_id"].is_string() ? value["job_id"].get<std::string>() : "";
        const bool start = value.contains("record") && value["record"] == "start";
        if (!id.empty()) {
            // Any later line with the same id replaces the waiting start, a second start line
            // included. With starts A and B followed by the end of A, the list becomes B, A.
            if (const auto found = waiting.find(id); found != waiting.end()) {
                kept.erase(found->second);
                waiting.erase(found);
            }
        }
        kept.push_back(std::move(value));
        if (start && !id.empty()) waiting[id] = std::prev(kept.end());
        // One line adds at most one job, so dropping one is enough to return to the limit; a limit
        // of 0 keeps none.
        if (last && kept.size() > *last) {
            const json& oldest = kept.front();
            if (oldest.contains("job_id") && oldest["job_id"].is_string()) {
                const auto found = waiting.find(oldest["job_id"].get<std::string>());
                // A start line that is dropped must leave `waiting` too, or its end line would
                // later erase through a dangling iterator. The comparison with begin() spares a
                // newer start that has the same id as an older, ended job.
                if (found != waiting.end() && found->second == kept.begin()) waiting.erase(found);
            }
            kept.pop_front();
        }
    }
    for (json& record : kept) {
        // Set only in the records returned; the log keeps its null outcome.
        if (record.contains("record") && record["record"] == "start") record["outcome"] = kNoEndRecorded;
    }
    listing.records.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return listing;
}

}  // namespace Tolvar::package::history
