// The PD update as the tool makes it, for pd update and install: both versions read and the
// decision taken, the update run with its progress relayed and interrupts held, and the version
// the device then reports proven.

#include "cli/PdUpdate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/Session.h"
#include "cli/System.h"
#include "package/PdGuard.h"

namespace {

using PdClock = std::chrono::steady_clock;

// The hub library reports progress through a plain C function, on a thread of its own.
std::atomic<Tolvar::cli::Progress*> pdProgress{nullptr};
// With --events, the console that prints the update's progress as event lines.
std::atomic<Tolvar::cli::Console*> pdEvents{nullptr};
// The last percentage the hub library reported, and when it reported 100: what the time left of
// an update is judged from.
std::atomic<int32_t> pdPercent{0};
std::atomic<PdClock::rep> pdDoneAt{0};

}  // namespace

extern "C" void TOLVAR_CDECL tolvarRelayPdProgress(int32_t percent) {
    PdClock::rep none = 0;
    if (percent >= 100) pdDoneAt.compare_exchange_strong(none, PdClock::now().time_since_epoch().count());
    pdPercent.store(percent);
    if (Tolvar::cli::Console* console = pdEvents.load()) {
        console->event({{"event", "progress"}, {"phase", "pd-update"}, {"done", std::clamp(percent, 0, 100)}, {"total", 100}});
    }
    if (Tolvar::cli::Progress* progress = pdProgress.load()) {
        progress->set(static_cast<uint64_t>(std::clamp(percent, 0, 100)));
        // After the update the conductor resets the chip and pauses 15 s before it returns.
        if (percent >= 100) progress->phase("Restarting (15 s)");
    }
}

namespace Tolvar::cli {

namespace {

constexpr uint16_t kVersionUnread = 0xFFFF;
/// After the update the conductor resets the chip and pauses this long before it returns.
constexpr std::chrono::seconds kPauseAfterUpdate{15};
/// How long an update is taken to last before the hub library has reported any step of it.
constexpr std::chrono::seconds kUpdateGuess{60};

std::string versionText(uint16_t version) { return hex(version, 4); }

/// About how long the update that began at `began` has still to run, the pause after it
/// included, judged from the steps the hub library has reported.
std::chrono::seconds timeLeft(PdClock::time_point began) {
    const PdClock::time_point now = PdClock::now();
    PdClock::time_point ends = began + kUpdateGuess;
    if (const PdClock::rep doneAt = pdDoneAt.load(); doneAt != 0) {
        ends = PdClock::time_point(PdClock::duration(doneAt));
    } else if (const int32_t percent = std::clamp(pdPercent.load(), 0, 99); percent > 0) {
        ends = began + (now - began) * 100 / percent;  // the rest goes as fast as the steps so far
    }
    return std::chrono::ceil<std::chrono::seconds>(std::max(ends + kPauseAfterUpdate, now) - now);
}

/// While the hub library runs the update (and the conductor its reset and pause), an interrupt
/// cannot stop it without leaving the PD device half-written: every interrupt is held until the
/// update returns, and the first one is answered with one line saying how long that is.
class HeldInterrupts {
public:
    /// No stop was asked for before: any interrupt from now on is answered.
    explicit HeldInterrupts(Console& console) : console_(console), began_(PdClock::now()) {
        sys::holdInterrupts(true);
        watcher_ = std::thread([this] { watch(); });
    }
    ~HeldInterrupts() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        watcher_.join();
        sys::holdInterrupts(false);
    }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return ended_; })) {
            if (sys::interruptCount() == 0) continue;
            const std::string line = "the PD update cannot be stopped safely; it ends in about " +
                                     std::to_string(timeLeft(began_).count()) + " s";
            console_.warn(line);
            if (console_.options().events) console_.event({{"event", "warning"}, {"phase", "pd-update"}, {"text", line}});
            return;  // one line, however many interrupts follow
        }
    }

    Console& console_;
    const PdClock::time_point began_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread watcher_;
};

}  // namespace

uint16_t readPdVersion(Session& session, const std::wstring* file, const std::string& fileName) {
    uint16_t version = 0;
    bool read = false;
    try {
        read = session.conductor().GetPDVersion(file != nullptr, file ? file->c_str() : nullptr, version);
    } catch (const std::exception&) {
        throw badInput("the path '" + fileName + "' cannot be handed to the hub library; rename the file");
    }
    if (read) return version;
    if (version == kVersionUnread) {
        if (file) {
            throw badInput("the hub library cannot read a version from '" + fileName +
                           "': it is not a PD firmware file this hub takes");
        }
        throw Failure(ExitCode::DeviceFault, "the PD device did not report its firmware version; "
                                             "power the board again and retry", "pd-version");
    }
    throw Failure(ExitCode::NoDevice, "the hub or its PD device does not open: check that the board "
                                      "is connected and powered, then run 'tolvar devices'", "pd-open");
}

PdPlan planPdUpdate(Console& console, Session& session, const std::wstring& path, const std::string& name,
                    bool allowOlder, bool allowReinstall) {
    PdPlan plan;
    plan.fileVersion = readPdVersion(session, &path, name);
    plan.before = readPdVersion(session, nullptr, {});
    nlohmann::json& doc = console.doc();
    doc["file_version"] = plan.fileVersion;
    doc["version_before"] = plan.before;
    console.history().pd(plan.before, std::nullopt);
    plan.decision = package::decidePdUpdate(plan.before, plan.fileVersion, allowOlder, allowReinstall);
    if (plan.decision.step == package::PdStep::Refuse) throw badInput(plan.decision.message);
    doc["skipped"] = plan.decision.step == package::PdStep::Skip;
    return plan;
}

uint16_t updatePd(Console& console, Session& session, const job::HubRecord& hub, const std::wstring& path,
                  const std::string& name, int32_t gpio, const PdPlan& plan) {
    nlohmann::json& doc = console.doc();
    Progress& progress = console.progress();
    console.say("Updating the PD firmware through hub " + std::to_string(hub.instance) + ": " + plan.decision.message +
                " from " + name);
    session.conductor().SetGPIOIndex(gpio);
    progress.start(100, true);
    progress.phase("Updating PD firmware");
    pdProgress.store(&progress);
    if (console.options().events) {
        console.event({{"event", "phase"}, {"phase", "pd-update"}, {"text", "Updating PD firmware"}, {"done", 0}, {"total", 100}});
        pdEvents.store(&console);
    }
    if (console.stopRequested()) {
        pdEvents.store(nullptr);
        pdProgress.store(nullptr);
        throw Failure(ExitCode::Interrupted, "interrupted before the PD update: the PD firmware is as it was; run "
                                             "the same command again", "pd-update");
    }
    console.changing();
    pdPercent.store(0);
    pdDoneAt.store(0);
    int32_t result = 0;
    try {
        const HeldInterrupts held(console);
        result = session.conductor().UpdatePD(path.c_str(), reinterpret_cast<intptr_t>(&tolvarRelayPdProgress));
    } catch (const std::exception&) {
        pdProgress.store(nullptr);
        pdEvents.store(nullptr);
        throw badInput("the path '" + name + "' cannot be handed to the hub library; rename the file");
    }
    pdProgress.store(nullptr);
    pdEvents.store(nullptr);
    progress.finish();
    doc["result"] = result;
    // A stop asked for during the update was held until it returned: the job ends as interrupted
    // once the device has been asked what it runs now, unless the update itself failed.
    const bool stopped = console.stopRequested();
    switch (result) {
        case 0: break;
        case 1: throw Failure(ExitCode::NoDevice, "the hub did not open for the PD update: plug it in again and retry", "pd-update");
        case 2: throw Failure(ExitCode::NoDevice, "the PD device behind the hub did not open: check the board, then retry", "pd-update");
        default:
            throw Failure(ExitCode::DeviceFault, "the PD device refused the update from '" + name +
                                                     "'; its old firmware may still run: check the file and retry",
                          "pd-update");
    }
    // The update's own answer is not proof: the device must now report the file's version.
    const uint16_t after = readPdVersion(session, nullptr, {});
    doc["version_after"] = after;
    console.history().pd(std::nullopt, after);
    if (stopped) {
        throw Failure(ExitCode::Interrupted,
                      "interrupted during the PD update, which could not be stopped safely and ran to its end: the "
                      "device now runs " + versionText(after) +
                          (after == plan.fileVersion ? ", the file's version"
                                                     : ", not the file's " + versionText(plan.fileVersion) + "; update again"),
                      "pd-update");
    }
    if (after != plan.fileVersion) {
        throw Failure(ExitCode::DeviceFault, "after the update the PD device reports " + versionText(after) +
                                                 ", not the file's " + versionText(plan.fileVersion) + "; update again",
                      "pd-update");
    }
    return after;
}

}  // namespace Tolvar::cli
