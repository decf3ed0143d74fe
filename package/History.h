#pragma once

// The job history: one JSON line per job that changed a chip or a PD device, appended to
// history.jsonl in the user's state folder (or a file the user names), and read back.
//
// Each line is whole: it is written in one write under a lock that every writer takes, and a
// line that a writer left unfinished (it died mid-line) neither stops the next append, which
// starts on a line of its own, nor the reading of the others, which skips it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

/// One job, as the tool fills it in. In JSON (toJson) every key is present, null when the job
/// has no such value:
///   {"start": "2025-01-31T09:12:03.120Z", "end": "...", "tool_version": "0.1.0",
///    "library_version": "0.1.0", "host": "bench-3",
///    "hub": {"instance": 101, "hw_id": "USB\\VID_...", "path": "\\\\?\\usb#..."},
///    "command": "install", "package": {"name": "board-c", "version": "2.1.0"},
///    "files": [{"path": "fw.bin", "sha256": "..."}], "banks": [...],
///    "pd_before": 256, "pd_after": 515, "proof": "default", "written": 5, "left_alone": 0,
///    "outcome": "done", "exit_code": 0, "message": "..."}
struct Record {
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

/// The name of an exit code of the tool: "done", "device-fault", "bad-input", "no-device",
/// "interrupted", "busy"; "exit-N" for any other.
std::string outcomeName(int exitCode);
/// A time as UTC in ISO 8601 with milliseconds: "2025-01-31T09:12:03.120Z".
std::string utcText(std::chrono::system_clock::time_point time);
/// This computer's name.
std::string hostName();

nlohmann::json toJson(const Record& record);

/// history.jsonl in the user's state folder. Throws package::Error when there is none.
std::filesystem::path defaultLog();

/// Appends the record as one line to `log`, making its folder when needed. Throws
/// package::Error when the file cannot be written.
void append(const Record& record, const std::filesystem::path& log);
inline void append(const Record& record) { append(record, defaultLog()); }

struct Listing {
    bool exists = false;                    // false: no job recorded yet (no file)
    std::vector<nlohmann::json> records;    // oldest first, as stored
    std::vector<size_t> damagedLines;       // line numbers (from 1) that were skipped
};

/// The records of `log`, the last `last` of them when given. A line that is not a record (a
/// line a writer left unfinished, or one edited by hand) is skipped and its number noted.
/// Throws package::Error when the file exists but cannot be read.
Listing read(const std::filesystem::path& log, std::optional<size_t> last = std::nullopt);

}  // namespace Tolvar::package::history
