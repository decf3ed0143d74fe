/*
 * Turns hub operations into steps of one command: choose a hub, record it, lock it, then open it.
 * The work is done by `hubs_`, which drives `conductor_`; a JobError from it leaves here as a
 * Failure, while other exceptions pass unchanged.
 */
#include "cli/Session.h"

#include "cli/Failure.h"

namespace Tolvar::cli {

Session::Session(Console& console) : console_(console), hubs_(conductor_, console.options().verbose) {
    // Both sinks capture `this`, so the destructor has to replace them before `console_` becomes
    // unreachable through it.
    SetDebugTraceSink([this](std::string_view line) { console_.libraryLine("trace", line); });
    SetConsoleSink([this](std::string_view line) { console_.libraryLine("hub", line); });
}

Session::~Session() {
    // Released while the sinks are still set, so lines written during the release still reach the
    // console.
    conductor_.Release();
    SetDebugTraceSink({});
    SetConsoleSink({});
}

std::vector<job::HubRecord> Session::listHubs() {
    try {
        return hubs_.list();
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

job::HubRecord Session::take(const job::HubSelector& selector, job::Access access, uint32_t waitLockSeconds) {
    try {
        const job::Selection selection = hubs_.select(selector, access);
        if (selection.note) console_.warn(optionWords(*selection.note));
        if (console_.history().active()) console_.history().hub(selection.hub.info());
        // Recorded before locking, so a lock that fails or is stopped still leaves the chosen hub
        // in the document.
        console_.doc()["hub"] = {{"instance", selection.hub.instance}, {"hw_id", selection.hub.hwId},
                                 {"path", selection.hub.path}};
        hubs_.lock(selection.hub, waitLockSeconds, [this] { return console_.stopRequested(); });
        return selection.hub;
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

void Session::open(const job::HubRecord& hub, int32_t speed) {
    try {
        hubs_.open(hub, speed);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

job::HubRecord Session::open(const job::HubSelector& selector, job::Access access, uint32_t waitLockSeconds,
                             int32_t speed) {
    // If this throws, nothing is opened.
    const job::HubRecord hub = take(selector, access, waitLockSeconds);
    open(hub, speed);
    return hub;
}

}  // namespace Tolvar::cli
