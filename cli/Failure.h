#pragma once

// How a command ends when it cannot finish: an exit code and one line for the person at the
// bench, saying what went wrong and what to try.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/OptionWords.h"
#include "job/JobError.h"
#include "job/Report.h"

namespace Tolvar::cli {

/// The outcomes of the flash engine, whose values are the exit codes.
enum class ExitCode : int {
    Done = 0,         // the work is done and proven
    DeviceFault = 1,  // the device did something wrong with a step
    BadInput = 2,     // bad usage or input; nothing was touched
    NoDevice = 3,     // no hub library, no hub, or the hub does not open
    Interrupted = 4,  // stopped on request; the work is incomplete
    Busy = 5,         // another job holds the hub
};

/// How the engine's messages name the settings of a job: by the options that gave them, or in
/// plain words where no option did (the settings came from a package).
enum class Words { Options, Plain };

class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, std::string message, std::string step = {},
            std::optional<uint32_t> bank = std::nullopt)
        : std::runtime_error(std::move(message)), code_(code), step_(std::move(step)), bank_(bank) {}
    /// A step of a job that could not go on.
    explicit Failure(const job::JobError& error)
        : Failure(static_cast<ExitCode>(error.outcome()), optionWords(error.wording()),
                  std::string(job::stepName(error.step())), error.bank()) {}
    /// A job whose report is not ok.
    explicit Failure(const job::JobReport& report, Words words = Words::Options)
        : Failure(static_cast<ExitCode>(report.outcome),
                  words == Words::Plain || report.wording.empty() ? report.message : optionWords(report.wording),
                  std::string(job::stepName(report.step)), report.bank) {}

    ExitCode code() const { return code_; }
    /// The step of the job that failed ("erase", "verify", ...); empty outside a job.
    const std::string& step() const { return step_; }
    /// The bank being worked on when the step failed.
    std::optional<uint32_t> bank() const { return bank_; }

private:
    ExitCode code_;
    std::string step_;
    std::optional<uint32_t> bank_;
};

inline Failure badInput(std::string message) { return Failure(ExitCode::BadInput, std::move(message)); }

}  // namespace Tolvar::cli
