/*
 * Maps the job's phases and event kinds to fixed lowercase words; each result views a string
 * literal, so it stays valid for the whole run and nobody has to free it.
 */
#include "job/Events.h"

namespace Tolvar::job {

std::string_view phaseName(Phase phase) {
    switch (phase) {
        case Phase::Preparing: return "preparing";
        case Phase::Surveying: return "surveying";
        case Phase::Erasing: return "erasing";
        case Phase::Writing: return "writing";
        case Phase::Verifying: return "verifying";
        case Phase::FinalPass: return "final-pass";
        case Phase::ModeMark: return "mode-mark";
        case Phase::Protecting: return "protecting";
        case Phase::Resetting: return "resetting";
    }
    // Only a value outside the enumerators gets here; leaving out a default case lets compilers
    // warn when a new phase has no word.
    return "unknown";
}

std::string_view eventName(EventKind kind) {
    switch (kind) {
        // The one word that does not spell out its enumerator: PhaseStarted gives "phase", without
        // "started".
        case EventKind::PhaseStarted: return "phase";
        case EventKind::Progress: return "progress";
        case EventKind::BankProven: return "bank-proven";
        case EventKind::BankRetried: return "bank-retried";
        case EventKind::BankSkipped: return "bank-skipped";
        case EventKind::BankDiffers: return "bank-differs";
        case EventKind::Warning: return "warning";
        case EventKind::Note: return "note";
    }
    return "unknown";
}

}  // namespace Tolvar::job
