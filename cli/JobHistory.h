#pragma once

// The history line of a command that changes a chip or a PD device (flash, erase, reset, pd
// update, install): the command fills in what it did as it goes, and the tool appends the line
// when the command ends, however it ends.

#include <chrono>
#include <optional>
#include <string>

#include "job/Report.h"
#include "package/History.h"

namespace Tolvar::cli {

class JobHistory {
public:
    /// From now on this command is recorded; `log` is --log FILE, empty for the user's history.
    void start(const std::string& command, const std::string& log);
    bool active() const { return active_; }

    void hub(const job::HubInfo& hub);
    void package(const std::string& name, const std::string& version);
    /// A file whose bytes were written to the device.
    void file(const std::string& path, std::span<const uint8_t> bytes);
    void file(const std::string& path, const std::string& sha256);
    void banks(const nlohmann::json& banks);
    /// What a flash job did with its banks: the proof they got, and how many were written and
    /// left alone.
    void flashed(const job::FlashReport& report);
    void pd(std::optional<uint16_t> before, std::optional<uint16_t> after);
    /// The line that says what was done, for a job that ends well.
    void summary(const std::string& line) { summary_ = line; }

    /// Appends the line; returns an error text when it could not be written (the job's own
    /// outcome stands).
    std::optional<std::string> finish(int exitCode, const std::string& message);

private:
    bool active_ = false;
    std::string log_;
    std::string summary_;
    package::history::Record record_;
};

}  // namespace Tolvar::cli
