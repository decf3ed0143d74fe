/*
 * Rewrites an engine message for the command line by handing its wording a callback that maps
 * terms to option names or phrases of advice. The mapping is a plain switch and keeps no state.
 */
#include "cli/OptionWords.h"

namespace Tolvar::cli {

namespace {

std::string toolWords(job::Term term) {
    using job::Term;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a term added without words.
    switch (term) {
        case Term::Variant: return "--variant";
        case Term::FlashSize: return "--flash-size";
        case Term::FlashSizeGiven: return " (--flash-size)";
        case Term::GivePartSize: return "give the part's size with --flash-size";
        case Term::FourByte: return "--4byte";
        case Term::Offset: return "--offset";
        case Term::ModeMark: return "--mode-mark";
        case Term::ProtectionRegisters: return "--pin-share and --gpo-value";
        case Term::PinShare: return "--pin-share";
        case Term::GpoValue: return "--gpo-value";
        case Term::Speed: return "--speed";
        case Term::Attempts: return "--retries";
        case Term::Protect: return "--protect";
        case Term::Device: return "--device";
        case Term::DeviceForms: return "--device INST, id:TEXT or path:TEXT";
        case Term::HubLibrary: return "with --hub-library";
        case Term::LoadReason: return " (--verbose shows why it failed)";
        case Term::WaitLock: return "give --wait-lock SECONDS";
        case Term::HubList: return "'tolvar devices'";
        case Term::RunAgain: return "run the same command again";
    }
    // Reached only by a value with no case above; it yields an empty string.
    return {};
}

}  // namespace

std::string optionWords(const job::Wording& message) {
    return message.worded([](job::Term term, const std::string&) { return toolWords(term); });
}

}  // namespace Tolvar::cli
