#pragma once

// Everything the tool shows: result lines, progress, the library's own lines with --verbose,
// the JSON document with --json, and the one error line on stderr.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/JobHistory.h"
#include "cli/Progress.h"

namespace Tolvar::cli {

struct GlobalOptions {
    bool verbose = false;
    bool json = false;
    bool quiet = false;
    /// One JSON object per line on stdout for each event of a job, and the job's document last.
    bool events = false;
    /// --log FILE: the history file of the commands that change a device; empty: the user's.
    std::string historyLog;
    /// --history-db URL (or TOLVAR_HISTORY_DB): the line's database the history is sent to; empty:
    /// the local history alone.
    std::string historyDb;
    /// --station-name NAME: the station recorded with each job; empty: none (a job run by hand).
    std::string stationName;
    /// How long a command waits for another job that holds its hub; 0: it gives up at once.
    uint32_t waitLockSeconds = 0;
    std::optional<std::string> hubLibrary;  // --hub-library as typed; none: beside libtolvar
};

class Console {
public:
    explicit Console(const GlobalOptions& options);

    const GlobalOptions& options() const { return options_; }
    Progress& progress() { return *progress_; }
    /// The document printed at the end with --json; commands fill in what they did.
    nlohmann::json& doc() { return doc_; }
    /// The history lines of a command that changes a device.
    JobHistory& history() { return history_; }
    /// The command is about to change the device: its start line goes to the history now, so
    /// that the job leaves a trace even if it is killed. A line that cannot be written is a
    /// warning; the job goes on.
    void changing();

    /// A line of the account of the work (plan, proof of each bank); not with --quiet or --json.
    void say(const std::string& line);
    /// Something the person should know that is neither the answer nor the account of the work.
    void warn(const std::string& line);
    /// Whether the person asked the command to stop (Ctrl-C): jobs stop at their next safe point.
    bool stopRequested() const;
    /// A line that is the answer the command exists for (a CRC, a version); also with --quiet.
    void answer(const std::string& line);
    /// A debug-trace or console line of the library: on stderr with --verbose, else dropped.
    void libraryLine(std::string_view channel, std::string_view line);
    /// One line of --events: `object` on stdout, as one line, naming the event schema unless it
    /// names its own.
    void event(const nlohmann::json& object);
    /// The one line of a failure, on stderr.
    void error(const std::string& line);

private:
    GlobalOptions options_;
    std::unique_ptr<Progress> progress_;
    nlohmann::json doc_ = nlohmann::json::object();
    JobHistory history_;
};

}  // namespace Tolvar::cli
