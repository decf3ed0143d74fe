/*
 * Maps outcomes and steps to fixed names, one switch each, as views of string literals that stay
 * valid for the whole run.
 */
#include "job/Outcome.h"

namespace Tolvar::job {

std::string_view outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: return "ok";
        case Outcome::DeviceFault: return "device-fault";
        case Outcome::BadInput: return "bad-input";
        case Outcome::NoDevice: return "no-device";
        case Outcome::Interrupted: return "interrupted";
        case Outcome::Busy: return "busy";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new enumerator has no name here.
    return "unknown";
}

std::string_view stepName(Step step) {
    switch (step) {
        // Empty rather than "unknown", so that no step stays distinct from an invalid one.
        case Step::None: return "";
        case Step::Input: return "input";
        case Step::Select: return "select";
        case Step::Lock: return "lock";
        case Step::Open: return "open";
        case Step::EnterIsp: return "enter-isp";
        case Step::Unprotect: return "unprotect";
        case Step::Survey: return "survey";
        case Step::Erase: return "erase";
        case Step::Write: return "write";
        case Step::Verify: return "verify";
        case Step::FinalVerify: return "final-verify";
        case Step::ModeMark: return "mode-mark";
        case Step::Protect: return "protect";
        case Step::Reset: return "reset";
    }
    return "unknown";
}

}  // namespace Tolvar::job
