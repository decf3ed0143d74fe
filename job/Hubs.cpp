/*
 * Finds the hub a job will use, claims it against other jobs and opens it through the conductor,
 * turning each failure into a JobError with an outcome, advice and the step that failed. Data
 * flows from the library's list to HubRecords, through a pure choice function, to one chosen
 * record whose instance number drives the later conductor calls. The session keeps two things for
 * its lifetime: the hub lock, and whether it bound the hub library itself. A job runs select, lock
 * and open in that order; a separate probe reports on a hub without failing when the hub is busy.
 */
#include "job/Hubs.h"

#include <algorithm>
#include <cctype>

#include "conductor/HubAccess.h"
#include "isp/CheckedSession.h"
#include "job/JobError.h"
#include "job/LibraryMismatch.h"
#include "platform/DynamicLibrary.h"
#include "platform/HubLock.h"
#include "platform/Sleep.h"
#include "platform/Utf8.h"
#include "variants/ChipRegisters.h"

namespace Tolvar::job {

// The front ends' name for the selectable type, which they cannot take from the conductor.
static_assert(kSelectableDevType == Tolvar::kSelectableDevType);

namespace {

// How often a job that waits for a busy hub looks again.
constexpr uint32_t kLockPollMs = 100;

// Works byte by byte, for matching only. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which bytes of 0x80 and above would be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The identifier and path come from the device, so both pass through printable() before they reach
// a message. An empty path is left out together with its comma.
std::string describe(const HubRecord& hub) {
    return std::to_string(hub.instance) + " (" + printable(hub.hwId) + (hub.path.empty() ? "" : ", " + printable(hub.path)) + ")";
}

std::string candidates(const std::vector<HubRecord>& hubs) {
    std::string text;
    for (const HubRecord& hub : hubs) text += (text.empty() ? "" : "; ") + describe(hub);
    return text;
}

}  // namespace

// Escapes control bytes so that text from a device or a user cannot disturb a terminal or a log
// line. Bytes of 0x80 and above pass unchanged, which keeps UTF-8 sequences whole.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            // High nibble first: byte 0x1B gives digits[1] and digits[11], so the output reads
            // \x1B.
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Touches no hub and no session state: the result depends on the arguments alone. A returned note
// means that the choice was made for the user and should be shown.
Selection chooseHub(const std::vector<HubRecord>& hubs, const HubSelector& selector, Access access) {
    std::vector<HubRecord> selectable;
    std::copy_if(hubs.begin(), hubs.end(), std::back_inserter(selectable),
                 [](const HubRecord& hub) { return hub.selectable(); });
    // Checked before the selector is looked at, so that a lack of usable hubs is not reported as a
    // bad choice. The message counts all listed hubs, since hubs of another type may well be
    // plugged in.
    if (selectable.empty()) {
        throw JobError(Outcome::NoDevice,
                       "the hub library lists " + std::to_string(hubs.size()) +
                           " hub(s), but none of the type the chip is reached through (" +
                           std::to_string(kSelectableDevType) + "); " +
                           Wording(Term::HubList, "the hub listing") + " lists them",
                       Step::Select);
    }
    using Kind = HubSelector::Kind;
    // Without a selector, a single selectable hub is taken silently. With three, a job with
    // Access::Changes is refused, because a guess could alter the wrong board; other access gets
    // the last of the three and a note naming its instance.
    if (selector.kind == Kind::Default) {
        if (selectable.size() == 1) return {selectable.front(), std::nullopt};
        if (access == Access::Changes) {
            throw JobError(Outcome::BadInput,
                           std::to_string(selectable.size()) + " selectable hubs and no " +
                               Wording(Term::Device, "hub chosen") + ": choose the board with " +
                               Wording(Term::DeviceForms, "its instance, identifier or path") +
                               "; the candidates: " + candidates(selectable),
                           Step::Select);
        }
        // The conductor selects the last selectable hub in list order.
        return {selectable.back(), std::to_string(selectable.size()) + " selectable hubs; using instance " +
                                       std::to_string(selectable.back().instance) + " (choose one with " +
                                       Wording(Term::Device, "its instance, identifier or path") + ")"};
    }
    // Only selectable hubs are searched, so naming the instance of a hub of another type ends in
    // NoDevice. Identifier and path match on any part, ignoring ASCII case, and an empty text
    // matches every selectable hub.
    std::vector<HubRecord> matches;
    for (const HubRecord& hub : selectable) {
        const bool match = selector.kind == Kind::Instance ? hub.instance == selector.instance
                           : selector.kind == Kind::Id
                               ? lower(hub.hwId).find(lower(selector.text)) != std::string::npos
                               : lower(hub.path).find(lower(selector.text)) != std::string::npos;
        if (match) matches.push_back(hub);
    }
    const std::string what = selector.kind == Kind::Instance ? "instance " + std::to_string(selector.instance)
                             : selector.kind == Kind::Id     ? "an identifier holding '" + printable(selector.text) + "'"
                                                             : "a path holding '" + printable(selector.text) + "'";
    if (matches.empty()) {
        throw JobError(Outcome::NoDevice,
                       "no selectable hub has " + what + "; " + Wording(Term::HubList, "the hub listing") +
                           " lists the hubs",
                       Step::Select);
    }
    // Several matches are refused for every access, with no fallback to the last one. Even a
    // complete identifier can be ambiguous: "hub1" is also found in "hub10", and then only the
    // instance or the path can tell them apart.
    if (matches.size() > 1) {
        throw JobError(Outcome::BadInput,
                       std::to_string(matches.size()) + " selectable hubs have " + what + ": " + candidates(matches) +
                           "; give more of it, or the instance",
                       Step::Select);
    }
    return {matches.front(), std::nullopt};
}

namespace {

/// The name of the lock of a hub: its instance and its identifier with every character but
/// letters, digits and '-' made '_', 64 characters at most.
std::string hubLockName(const HubRecord& hub) {
    // The instance comes first, so the cut at the end cannot remove it and hubs with alike
    // identifiers still get different names. Instance 3 with identifier "USB\A 1" gives
    // "hub-3-USB_A_1".
    std::string name = "hub-" + std::to_string(hub.instance) + "-";
    for (unsigned char c : hub.hwId) {
        // The limit counts the prefix too, so a long identifier loses its tail.
        if (name.size() >= 64) break;
        name += std::isalnum(c) || c == '-' ? static_cast<char>(c) : '_';
    }
    return name;
}


}  // namespace

// Must run soon after the failed bind, because it reads the state left by the last binding and the
// last library open rather than taking arguments.
Wording bindFailureMessage() {
    const BindingReport binding = lastBinding();
    // An empty file means the last binding recorded no library file; the messages then use the
    // plain default name without quotes.
    const bool named = !binding.file.empty();
    std::string file = "RhHubAPI.dll";
    if (named) {
        file = "'";
        file += platform::wideToUtf8(binding.file);
        file += "'";
    }
    switch (binding.failure) {
        case BindFailure::MissingExport:
            return "the hub library " + file + " lacks the entry point " + binding.missingExport +
                   ": it is not a hub library this tool can drive, or a version too old; use the hub vendor's "
                   "RhHubAPI.dll";
        // Here the library did load, so advice about its path would mislead; the message names the
        // call that failed and points to the driver and the hub.
        case BindFailure::LogRefused:
        case BindFailure::InitFailed:
            return "the hub library " + file + " loaded but did not initialise (" +
                   (binding.failure == BindFailure::InitFailed ? "RH_InitLib" : "RH_ConfigLog2") +
                   " failed): check the hub's driver and that the hub is connected; the simulator says why on "
                   "standard error";
        default:
            break;
    }
    // Tried before the general message: when the format of the file opened last does not fit this
    // process, that explains the failure better than "cannot load".
    if (const std::optional<std::string> mismatch =
            libraryMismatch(file, platform::lastOpenFormat(), platform::ownFormat())) {
        return *mismatch;
    }
    const Wording byPath(Term::HubLibrary, "by its path");
    const Wording reason(Term::LoadReason, "");
    return named ? "cannot load the hub library " + file + " named " + byPath + reason
                 : "cannot load the hub library RhHubAPI.dll: put it beside " +
                       std::string(platform::conductorLibraryName()) + ", or name it " + byPath + reason;
}

HubSession::HubSession(ManagedConductor& conductor, bool hubLibraryLog)
    : conductor_(conductor), hubLibraryLog_(hubLibraryLog) {}

HubSession::~HubSession() {
    // The lock is dropped before Release(). Left to the member's own destructor it would go only
    // after this body, so after the library is released.
    lock_.reset();
    // A library that was already bound when list() ran belongs to someone else and stays bound.
    if (boundHere_) conductor_.Release();
}

std::vector<HubRecord> HubSession::list(bool noneIsFine) {
    if (!hubLibraryBound()) {
        if (!conductor_.LoadRTKLib(hubLibraryLog_)) throw JobError(Outcome::NoDevice, bindFailureMessage(), Step::Select);
        // Set only after a successful load, so a failed bind leaves the destructor nothing to
        // release.
        boundHere_ = true;
    }
    HubList list;
    list.free();  // the records are read: the list goes back at once
    // noneIsFine excuses only a listing that worked and found nothing; a listing that failed still
    // throws below.
    if (list.listed() && list.count() == 0 && noneIsFine) return {};
    if (!list.listed() || list.count() == 0) {
        throw JobError(Outcome::NoDevice,
                       "no hub found: check that the hub is plugged in and powered, then run " +
                           Wording(Term::HubList, "the hub listing"),
                       Step::Select);
    }
    std::vector<HubRecord> hubs;
    for (const ListedHub& listed : list.hubs()) {
        HubRecord& hub = hubs.emplace_back();
        // The position in the full list, counted from 0 before any filtering by type, so it can
        // differ from the position among selectable hubs.
        hub.index = static_cast<uint32_t>(hubs.size() - 1);
        // As the conductor's report shows them: a unit without a UTF-8 form reads '?'.
        hub.hwId = platform::wideToUtf8(listed.hwID);
        hub.path = platform::wideToUtf8(listed.path);
        hub.level = listed.level;
        hub.instance = listed.dwInst;
        hub.type = listed.devType;
    }
    return hubs;
}

// Lists afresh on each call. The conductor learns the instance only once the choice has succeeded;
// a throw leaves its device setting untouched.
Selection HubSession::select(const HubSelector& selector, Access access) {
    Selection selection = chooseHub(list(), selector, access);
    conductor_.SetDeviceId(selection.hub.instance);
    return selection;
}

// Tries at least once, even with waitSeconds 0. On success the lock stays in lock_ after the
// return; on failure the method throws.
void HubSession::lock(const HubRecord& hub, uint32_t waitSeconds, const std::function<bool()>& stopRequested) {
    const std::string name = hubLockName(hub);
    // Widened to 64 bits first, as a large waitSeconds times 1000 would overflow 32 bits. Two
    // seconds give 20 polls: 21 tries with 20 sleeps between them.
    const uint64_t polls = uint64_t{waitSeconds} * 1000 / kLockPollMs;
    for (uint64_t poll = 0;; ++poll) {
        std::string error;
        lock_ = platform::HubLock::tryTake(name, error);
        if (lock_) return;
        // No lock and no error text means another job holds it, which is worth waiting for. An
        // error text means the lock itself failed, so waiting is pointless.
        if (!error.empty()) {
            throw JobError(Outcome::DeviceFault, "cannot take hub " + std::to_string(hub.instance) + " for this job: " + error,
                           Step::Lock);
        }
        // A stop request is looked at after each failed try and ends in the same Busy error as a
        // timeout. An empty stopRequested is allowed.
        if (poll >= polls || (stopRequested && stopRequested())) break;
        platform::sleepMilliseconds(kLockPollMs);
    }
    // The holder may be unknown, for instance if it has just let go, so the message has a form
    // without a process number.
    const std::optional<uint64_t> holder = platform::HubLock::holder(name);
    throw JobError(Outcome::Busy,
                   "hub " + std::to_string(hub.instance) + " is busy: " +
                       (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                       " is running a job on it; wait for it to finish, or " +
                       Wording(Term::WaitLock, "let the job wait for the hub"),
                   Step::Lock);
}

// The speed is set before the device is opened. Code 1 is kept apart from the other failures
// because the hub itself works and the advice concerns the chip.
void HubSession::open(const HubRecord& hub, int32_t speed) {
    conductor_.SetI2CSpeedType(speed);
    switch (conductor_.OpenDevice(hub.instance)) {
        case 0:
            return;
        case 1:
            throw JobError(Outcome::DeviceFault,
                           "hub " + std::to_string(hub.instance) + " opened, but its I2C master did not take the chip's "
                           "address 0x94 at speed " + std::to_string(speed) +
                               ": check the chip's power, or try a lower " + Wording(Term::Speed, "I2C speed"),
                           Step::Open);
        default:
            throw JobError(Outcome::NoDevice,
                           "hub " + std::to_string(hub.instance) +
                               " does not open: check that no other program holds it, then plug it in again",
                           Step::Open);
    }
}

// Reports instead of throwing when the hub is busy or does not open. It does not bind the library,
// so list() has to come first unless the library is already bound.
HubLook HubSession::look(const HubRecord& hub) {
    HubLook look;
    const std::string name = hubLockName(hub);
    std::string error;
    // Held in a local, not in lock_, so the hub is free again when the probe returns. It uses the
    // same name as lock(), which keeps it from disturbing a running job.
    std::unique_ptr<platform::HubLock> held = platform::HubLock::tryTake(name, error);
    if (!held) {
        const std::optional<uint64_t> holder = platform::HubLock::holder(name);
        look.busy = error.empty() ? (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                                        " is running a job on it"
                                  : "its lock cannot be taken: " + error;
        return look;
    }
    conductor_.SetDeviceId(hub.instance);
    uint16_t version = 0;
    if (conductor_.GetPDVersion(false, nullptr, version)) look.pdVersion = version;
    conductor_.SetI2CSpeedType(0);
    const int32_t opened = conductor_.OpenDevice(hub.instance);
    // Codes 0 and 1 both count as opened, but only 0 means that the chip answers; 2 means that the
    // hub did not open.
    look.opened = opened != 2;
    look.chipAnswers = opened == 0;
    if (look.chipAnswers) {
        // A read of the ISP control register changes nothing on the chip.
        isp::CheckedSession session([] { return true; });
        uint8_t control = 0;
        // A failed read leaves ispMode as it was initialised, so "unknown" is not turned into "not
        // in ISP mode".
        if (session.read(variants::kIspControl, control) == isp::AccessEnd::Done) {
            look.ispMode = (control & variants::kIspModeBit) != 0;
        }
    }
    return look;
}

HubRecord HubSession::start(const HubSelector& selector, Access access, uint32_t waitSeconds, int32_t speed,
                            const std::function<bool()>& stopRequested, std::optional<Wording>* note) {
    const Selection selection = select(selector, access);
    // Handed over before the steps that can throw, so the caller can show which hub was picked
    // even when it turns out to be busy.
    if (note) *note = selection.note;
    // The lock comes before open(), so a hub in use by another job is never opened here. If open()
    // throws, the session still holds the lock.
    lock(selection.hub, waitSeconds, stopRequested);
    open(selection.hub, speed);
    return selection.hub;
}

}  // namespace Tolvar::job
