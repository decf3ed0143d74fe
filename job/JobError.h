#pragma once

// Inside the engine a step that cannot go on throws a JobError; the entry points turn it into
// the report's outcome, step, bank and message. No JobError leaves the library.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "job/Outcome.h"
#include "job/Wording.h"
#include "platform/CallingConvention.h"

namespace Tolvar::job {

class TOLVAR_API JobError : public std::runtime_error {
public:
    JobError(Outcome outcome, Wording message, Step step = Step::None,
             std::optional<uint32_t> bank = std::nullopt)
        : std::runtime_error(message.plain()), wording_(std::move(message)), outcome_(outcome), step_(step),
          bank_(bank) {}

    Outcome outcome() const { return outcome_; }
    Step step() const { return step_; }
    std::optional<uint32_t> bank() const { return bank_; }
    /// The message with the settings it names marked; what() is its plain form.
    const Wording& wording() const { return wording_; }

private:
    Wording wording_;
    Outcome outcome_;
    Step step_;
    std::optional<uint32_t> bank_;
};

/// A request that cannot be carried out as given: nothing is touched.
inline JobError badInput(Wording message) {
    return JobError(Outcome::BadInput, std::move(message), Step::Input);
}

}  // namespace Tolvar::job
