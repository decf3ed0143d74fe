/*
 * Builds one history record over the life of a command and appends it to the log up to twice.
 * start() clears what an earlier command left, the setters fill the record in, changing() appends
 * an early copy marked as a start, and finish() appends the completed record. sendToLine() then
 * delivers the log that the last successful append went to. Failures to write come back as text,
 * so they never replace the job's own outcome.
 */
#include "cli/JobHistory.h"

#include "capi/tolvar_version.h"
#include "cli/System.h"
#include "job/Jobs.h"
#include "package/Digest.h"
#include "package/Database.h"
#include "package/Error.h"
#include "package/LineHistory.h"

namespace Tolvar::cli {

namespace {

/// How long a job may spend sending its record: the job's outcome is settled by then, and a
/// database that is away only delays the prompt.
constexpr std::chrono::seconds kSendBudget{3};

}  // namespace

// start() copies the station into the record, so this must be called before it to have an effect
// on that job.
void JobHistory::recordAs(std::string station, std::string historyDb) {
    station_ = std::move(station);
    historyDb_ = std::move(historyDb);
}

void JobHistory::start(const std::string& command, const std::string& log) {
    active_ = true;
    startWritten_ = false;
    log_ = log;
    record_ = {};
    summary_.clear();
    written_.reset();
    record_.jobId = package::history::newJobId();
    record_.station = station_;
    record_.start = std::chrono::system_clock::now();
    record_.command = command;
    record_.toolVersion = TOLVAR_VERSION_TEXT;
    record_.libraryVersion = job::libraryVersion();
}

// A hub without an instance number leaves an earlier one in place; otherwise the latest call wins.
void JobHistory::hub(const job::HubInfo& hub) {
    if (hub.instance) record_.hub = package::history::HubRef{hub.instance, hub.hwId, hub.path};
}

void JobHistory::package(const std::string& name, const std::string& version) {
    record_.package = package::history::PackageRef{name, version};
}

void JobHistory::file(const std::string& path, std::span<const uint8_t> bytes) {
    file(path, package::hexText(package::sha256(bytes)));
}

void JobHistory::file(const std::string& path, const std::string& sha256) {
    record_.files.push_back({path, sha256});
}

void JobHistory::banks(const nlohmann::json& banks) { record_.banks = banks; }

void JobHistory::flashed(const job::JobReport& report) {
    record_.proof = report.proofName();
    record_.written = report.banksWritten();
    record_.leftAlone = report.banksLeftAlone();
}

// An absent value leaves what was recorded before. An install that skips the PD update passes only
// the second value, so pdBefore stays unset.
void JobHistory::pd(std::optional<uint16_t> before, std::optional<uint16_t> after) {
    if (before) record_.pdBefore = before;
    if (after) record_.pdAfter = after;
}

std::optional<std::string> JobHistory::changing() {
    if (!active_ || startWritten_) return std::nullopt;
    // Set before the write is tried: a failed start line is reported once and not tried again.
    startWritten_ = true;
    package::history::Record start = record_;
    // Only the copy is marked, so record_ keeps its own kind for the line finish() writes.
    start.kind = "start";
    return write(start);
}

std::optional<std::string> JobHistory::finish(int exitCode, const std::string& message) {
    if (!active_) return std::nullopt;
    active_ = false;
    // Input refused before any hub was chosen concerns no board and changed nothing: the
    // history keeps only what happened to devices.
    if (exitCode == 2 && !record_.hub && !startWritten_) return std::nullopt;
    record_.end = std::chrono::system_clock::now();
    record_.exitCode = exitCode;
    // The summary stands in only for a success without a message; a failure never carries a "Done"
    // line set earlier.
    record_.message = exitCode == 0 && message.empty() ? summary_ : message;
    return write(record_);
}

std::optional<std::string> JobHistory::write(const package::history::Record& record) {
    try {
        const auto path = log_.empty() ? std::optional(package::history::defaultLog()) : sys::filePath(log_);
        if (!path) return "the path '" + log_ + "' is not valid UTF-8 text";
        package::history::append(record, *path);
        // Reached only when append did not throw. Until one line has been written, sendToLine()
        // has nothing to deliver.
        written_ = *path;
    } catch (const package::Error& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> JobHistory::sendToLine(nlohmann::json& doc) {
    if (historyDb_.empty() || !written_) return std::nullopt;
    const package::history::Delivery sent = package::history::deliver(*written_, historyDb_, kSendBudget);
    const std::string database = package::db::shown(historyDb_);
    // Noted before the error is looked at, so the document shows the sent and pending counts of a
    // partial delivery too.
    doc["history_db"] = {{"database", database}, {"sent", sent.sent}, {"pending", sent.pending}};
    if (sent.error.empty()) return std::nullopt;
    return "the line's database has not taken " + std::to_string(sent.pending) + " record(s) of the history yet (" +
           sent.error + "); they stay in the local history and go with the next job that reaches it";
}

}  // namespace Tolvar::cli
