#pragma once

// The job history: the jobs that changed a chip or a PD device, appended to history.jsonl in
// the user's state folder (or a file the user names), and read back. A job writes two lines
// with the same job id: a start line just before it first changes the device, and an end line
// when it ends. A job killed in between (SIGKILL, a power cut) leaves its start line, so the
// trail never misses a device that was changed.
//
// Each line is whole: it is written in one write under a lock that every writer takes, and a
// line that a writer left unfinished (it died mid-line) neither stops the next append, which
// starts on a line of its own, nor the reading of the others, which skips it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Tolvar::package::history {

struct HubRef {
    uint32_t instance = 0;
    std::string hwId;
    std::string path;
};

struct PackageRef {
    std::string name;
    std::string version;
};

struct FileWritten {
    std::string path;    // as the user named it, UTF-8
    std::string sha256;  // 64 lowercase hexadecimal digits
};

/// One line of a job, as the tool fills it in. In JSON (toJson) every key is present, null when
/// the job has no such value (a start line has no end, outcome, exit code or message yet):
///   {"schema": "urn:tolvar:schema:history-record:1", "job_id": "0b5e4c1a-9f3d-4e2b-8a71-5c6d7e8f9a0b", "record": "end", "station": "line-3-a",
///    "start": "2025-01-31T09:12:03.120Z", "end": "...", "tool_version": "0.1.0",
///    "library_version": "0.1.0", "host": "bench-3",
///    "hub": {"instance": 101, "hw_id": "USB\\VID_...", "path": "\\\\?\\usb#..."},
///    "command": "install", "package": {"name": "board-c", "version": "2.1.0"},
///    "files": [{"path": "fw.bin", "sha256": "..."}], "banks": [...],
///    "pd_before": 256, "pd_after": 515, "proof": "default", "written": 5, "left_alone": 0,
///    "outcome": "done", "exit_code": 0, "message": "..."}
struct Record {
    /// The job's id (newJobId()), the same in its start and end lines: its key in the line's
    /// database. Empty: null.
    std::string jobId;
    /// "start": the line written as the job starts to change the device; "end": the line
    /// written when it ends. A line without "record" (an earlier version's) is an end line.
    std::string kind = "end";
    /// The name of the station that ran the job; empty (null) for a job run by hand.
    std::string station;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string toolVersion;
    std::string libraryVersion;
    std::string host;  // empty: this computer's name, filled in by append()
    std::optional<HubRef> hub;
    std::string command;  // "flash", "erase", "reset", "pd update", "install"
    std::optional<PackageRef> package;
    std::vector<FileWritten> files;
    /// Per bank: attempts and CRCs, as the flash engine reports them; null when no bank was
    /// worked on.
    nlohmann::json banks;
    std::optional<uint16_t> pdBefore;
    std::optional<uint16_t> pdAfter;
    /// "default" or "thorough": the proof the job's banks got; empty when no bank was proven.
    std::string proof;
    /// Banks written and proven, and banks left alone since they held the image already; none
    /// for a job that flashes no banks.
    std::optional<uint32_t> written;
    std::optional<uint32_t> leftAlone;
    int exitCode = 0;
    std::string outcome;  // empty: outcomeName(exitCode)
    std::string message;
};

/// The $id of the JSON Schema of a record (docs/schema/history-record.schema.json), which every
/// record names in its "schema" key; its number is the version of the record's format.
inline constexpr const char* kRecordSchema = "urn:tolvar:schema:history-record:1";

/// The name of an exit code of the tool: "done", "device-fault", "bad-input", "no-device",
/// "interrupted", "busy"; "exit-N" for any other.
std::string outcomeName(int exitCode);
/// A time as UTC in ISO 8601 with milliseconds: "2025-01-31T09:12:03.120Z".
std::string utcText(std::chrono::system_clock::time_point time);
/// This computer's name.
std::string hostName();
/// A new job id: a random UUID (version 4) as lowercase text, "0f8c41d2-6a0e-4b57-9d3c-...".
std::string newJobId();
/// Sixteen bytes as UUID text, with the bits of `version` (4: random; 8: made by a rule of the
/// tool's own) and of the RFC 4122 variant set.
std::string uuidText(std::array<uint8_t, 16> bytes, int version);
/// Whether `text` is a UUID as lowercase or uppercase text with its four dashes.
bool isJobId(std::string_view text);

nlohmann::json toJson(const Record& record);

/// history.jsonl in the user's state folder. Throws package::Error when there is none.
std::filesystem::path defaultLog();

/// Appends the record as one line to `log`, making its folder when needed. Throws
/// package::Error when the file cannot be written.
void append(const Record& record, const std::filesystem::path& log);
inline void append(const Record& record) { append(record, defaultLog()); }

/// The outcome a listing gives a job whose start line has no end line: it was killed, or the
/// power failed, after it started to change the device (or it is still running).
inline constexpr const char* kNoEndRecorded = "interrupted (no end recorded)";

/// Which records a listing shows; an empty field lets every record through.
struct Filter {
    /// A part of the board's hardware identifier, letters in any case.
    std::string board;
    /// The station's name, exactly.
    std::string station;
    /// Only jobs that started at this time or later.
    std::optional<std::chrono::system_clock::time_point> since;
};

/// Whether the record (a line of the history) passes the filter.
bool passes(const nlohmann::json& record, const Filter& filter);

struct Listing {
    bool exists = false;                    // false: no job recorded yet (no file)
    /// One record per job, in the order the jobs ended, oldest first: a job's end line, or, for
    /// a job whose end line is missing, its start line with the outcome kNoEndRecorded, in the
    /// place where it started.
    std::vector<nlohmann::json> records;
    std::vector<size_t> damagedLines;       // line numbers (from 1) that were skipped
};

/// The jobs of `log` that pass `filter`, the last `last` of them when given. A line that is
/// not a record (a line a writer left unfinished, or one edited by hand) is skipped and its
/// number noted. Throws package::Error when the file exists but cannot be read.
Listing read(const std::filesystem::path& log, std::optional<size_t> last = std::nullopt, const Filter& filter = {});

/// Whether the line of a history file is a record a writer finished: a JSON object with the
/// keys every record has.
bool isRecord(const nlohmann::json& value);

}  // namespace Tolvar::package::history
