#pragma once

// What a job tells its caller while it runs. A front end draws its progress and writes its
// account of the job from these events alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "job/Wording.h"
#include "platform/CallingConvention.h"

namespace Tolvar::job {

struct BankReport;
struct HubInfo;

enum class Phase : uint8_t {
    Preparing,   ///< choosing and opening the hub, ISP mode, protection lifted
    Surveying,   ///< reading the banks the job leaves alone
    Erasing,
    Writing,
    Verifying,   ///< proving a bank (a verify job: every bank)
    FinalPass,   ///< proving the banks again after the last write
    ModeMark,
    Protecting,
    Resetting,
};

/// "preparing", "surveying", "erasing", "writing", "verifying", "final-pass", "mode-mark",
/// "protecting", "resetting".
TOLVAR_API std::string_view phaseName(Phase phase);

enum class EventKind : uint8_t {
    PhaseStarted,  ///< `text` names what is being done, for a progress display ("Erasing bank 3")
    Progress,      ///< `done` of `total` bytes (a new total starts a new count)
    BankProven,    ///< `text`: the bank's account line; `report` is the bank's
    BankRetried,   ///< `text`: why the bank is erased and written again
    BankSkipped,   ///< skip-matching: the bank already held its part and is left alone
    BankDiffers,   ///< verify: the bank does not hold the image
    Warning,       ///< `text`: something the person at the bench should know
    Note,          ///< `text`: a line of the account of the job
};

/// "phase", "progress", "bank-proven", "bank-retried", "bank-skipped", "bank-differs",
/// "warning", "note".
TOLVAR_API std::string_view eventName(EventKind kind);

struct Event {
    EventKind kind = EventKind::Note;
    Phase phase = Phase::Preparing;
    std::optional<uint32_t> bank;
    uint64_t done = 0;
    uint64_t total = 0;
    std::string text;
    /// A warning's `text` with the settings it names marked, for a front end that names them
    /// its own way; empty for the other events.
    Wording wording;
    const BankReport* report = nullptr;  ///< valid during the call only
};

/// Receives each event on the thread that runs the job.
using Listener = std::function<void(const Event&)>;

/// How a caller follows and steers a job. `stopRequested` is asked between pages and between
/// steps, and at least every 100 ms while the job waits for the chip (it may be called often, so
/// it must be cheap); true stops the job at the next safe point, never within a page's register
/// sequence, and never resets the chip.
/// `beforeChange` is called once, on the job's thread, with the hub the job works through, just
/// before the job first changes the chip (it lifts the write protection ahead of the first
/// erase): the moment from which a job that dies leaves a changed device, for a caller that
/// keeps a record of such jobs. A verify job, and one refused before it reaches the chip, never
/// call it.
struct JobControl {
    Listener listener;
    std::function<bool()> stopRequested;
    std::function<void(const HubInfo& hub)> beforeChange;
};

}  // namespace Tolvar::job
