#pragma once

// The history lines of a command that changes a chip or a PD device (flash, erase, reset, pd
// update, install): the start line just before the command first changes the device, and the
// end line when the command ends, however it ends. The command fills in what it did as it goes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "job/Report.h"
#include "package/History.h"

namespace Tolvar::cli {

class JobHistory {
public:
    /// Every job of this run is recorded as done by `station` (empty: none) and sent on to the
    /// line's database `historyDb` (empty: none).
    void recordAs(std::string station, std::string historyDb);
    /// From now on this command is recorded; `log` is --log FILE, empty for the user's history.
    void start(const std::string& command, const std::string& log);
    bool active() const { return active_; }

    /// The command is about to change the device: appends the start line, once, with what is
    /// known so far. Returns an error text when it could not be written (the job goes on).
    std::optional<std::string> changing();

    void hub(const job::HubInfo& hub);
    void package(const std::string& name, const std::string& version);
    /// A file whose bytes were written to the device.
    void file(const std::string& path, std::span<const uint8_t> bytes);
    void file(const std::string& path, const std::string& sha256);
    void banks(const nlohmann::json& banks);
    /// What a flash job did with its banks: the proof they got, and how many were written and
    /// left alone.
    void flashed(const job::JobReport& report);
    void pd(std::optional<uint16_t> before, std::optional<uint16_t> after);
    /// The line that says what was done, for a job that ends well.
    void summary(const std::string& line) { summary_ = line; }

    /// Appends the line; returns an error text when it could not be written (the job's own
    /// outcome stands).
    std::optional<std::string> finish(int exitCode, const std::string& message);
    /// After finish(): sends the history's new records to the line's database, for a few seconds
    /// at most, and notes in `doc` what it did; returns a warning when the database did not take
    /// them (the records stay in the local history and go with a later job).
    std::optional<std::string> sendToLine(nlohmann::json& doc);

private:
    std::optional<std::string> write(const package::history::Record& record);

    bool active_ = false;
    bool startWritten_ = false;
    std::string log_;
    std::string station_;
    std::string historyDb_;
    std::optional<std::filesystem::path> written_;  // the history the last line went to
    std::string summary_;
    package::history::Record record_;
};

}  // namespace Tolvar::cli
