#pragma once

// Checked register traffic with the chip behind the open hub, for the flash engine. The
// conductor's own sequences (RegisterSession) ignore what the hub library answers; here every
// access looks at it. A failed single access is repeated in place before anything that depends
// on it, a failed burst is sent again, a failed start is resolved by reading the chip's status
// before anything is sent again, and an access that keeps failing asks whether the hub is still
// there, so an unplugged hub is noticed within a few calls rather than after a long poll.
//
// What the hub library's result codes mean is not written down anywhere: 0 for success is an
// assumption. The session checks it on a read that demonstrably worked (waitForProof); when the
// library reported such a read as failed, results are not trusted for the rest of the session,
// and every access is then taken as made. The caller then relies on read-back and CRCs.

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <span>

namespace Tolvar::isp {

/// How a checked access ended.
enum class AccessEnd : uint8_t {
    Done,    ///< the hub library reported success (with results not trusted: the access was made)
    Failed,  ///< it kept failing while the hub still opens
    Lost,    ///< the hub no longer opens, or no hub is open
};

/// How a checked wait paces its status reads: back to back at first, since each read is a
/// round trip and the chip is normally done within a few, then sleeps that double up to a cap.
struct Pacing {
    uint32_t quickReads;    ///< reads before the first sleep (at least 1)
    uint32_t firstSleepMs;
    uint32_t maxSleepMs;
    uint32_t limitMs;       ///< the wait gives up once its sleeps add up to this
};

/// How a checked wait ended.
enum class WaitEnd : uint8_t {
    Done,      ///< a read satisfied the wait
    TimedOut,  ///< the sleeps reached the limit first
    Failed,    ///< the reads kept failing while the hub still opens
    Lost,      ///< the hub no longer opens
};

struct WaitResult {
    WaitEnd end = WaitEnd::Done;
    uint8_t value = 0;      ///< the last byte read
    uint32_t sleptMs = 0;
};

/// What the hub library reported over the session's life.
struct AccessCounts {
    uint64_t failed = 0;    ///< accesses it reported as failed
    uint64_t repeated = 0;  ///< of those, repeated in place and then done
};

class CheckedSession {
public:
    /// `hubPresent` opens the hub again and says whether it answers; the session asks it only
    /// after an access kept failing.
    explicit CheckedSession(std::function<bool()> hubPresent);

    /// Writes one byte, repeated in place while it fails (up to three times). Done: the
    /// register is known to hold it from now on (results trusted); otherwise it is unknown.
    AccessEnd write(uint8_t reg, uint8_t value);

    /// Whether the session wrote `value` to `reg` last, and nothing since may have changed it.
    bool holds(uint8_t reg, uint8_t value) const { return known_[reg] == value; }
    /// Forgets what every register holds: something else may have written them.
    void forgetRegisters() { known_.fill(std::nullopt); }
    void forget(uint8_t reg) { known_[reg].reset(); }

    /// Reads one byte into a byte cleared first, repeated in place while it fails.
    AccessEnd read(uint8_t reg, uint8_t& value);

    /// Writes `bytes` (1 to 256) to the data register in one access; a failed burst is sent
    /// again (up to three times).
    AccessEnd burst(std::span<const uint8_t> bytes);

    /// Writes a start command. When the hub library reports it failed, the chip may have
    /// taken it all the same, so `statusRegister` is read and `started` says whether it did;
    /// only when it did not is `again` called with that status (to send once more what the
    /// start uses up) and the command sent again, up to three times. Failed: it never showed
    /// as started.
    AccessEnd start(uint8_t reg, uint8_t value, uint8_t statusRegister,
                 const std::function<bool(uint8_t)>& started,
                 const std::function<AccessEnd(uint8_t status)>& again = {});

    /// Reads `reg` until `done` holds for the byte read, paced by `pacing`. Reads that fail
    /// are not looked at; a run of them asks whether the hub is still there.
    WaitResult wait(uint8_t reg, const std::function<bool(uint8_t)>& done, const Pacing& pacing);

    /// Reads `reg` until it shows all of `mask` set, paced by `pacing`. Each read goes into a
    /// cleared byte, so one that shows the bits demonstrably worked, whatever the hub library
    /// said; if the library reported it as failed, its results are not trusted from then on.
    WaitResult waitForProof(uint8_t reg, uint8_t mask, const Pacing& pacing);

    /// False once the hub library reported as failed an access that worked.
    bool resultsTrusted() const { return trusted_; }
    const AccessCounts& counts() const { return counts_; }

private:
    enum class Result : uint8_t { Ok, Failed, NoHub };

    Result rawWrite(uint8_t reg, uint8_t* data, uint16_t length);
    Result rawRead(uint8_t reg, uint8_t& value);
    Result classify(uint32_t code);
    /// An access kept failing: Lost when the hub no longer opens, else Failed.
    AccessEnd confirmLink();
    /// Repeats `attempt` in place while the hub library reports it failed.
    AccessEnd repeated(const std::function<Result()>& attempt);
    WaitResult paced(uint8_t reg, const std::function<bool(uint8_t, Result)>& done,
                     const Pacing& pacing, bool failuresEndTheWait);

    std::function<bool()> hubPresent_;
    bool trusted_ = true;
    uint32_t lastCode_ = 0;
    /// With results not trusted: the code of the read that demonstrably worked, so that a run
    /// of other codes during a wait still hints at a hub that is gone.
    uint32_t workingCode_ = 0;
    AccessCounts counts_;
    std::array<std::optional<uint8_t>, 256> known_{};
};

/// While it lives, every register access through the conductor's hub function table (the
/// conductor's own operations included) adds one to `calls`. Nested counters leave the outer
/// one counting.
class CountedHubCalls {
public:
    explicit CountedHubCalls(uint64_t& calls);
    ~CountedHubCalls();
    CountedHubCalls(const CountedHubCalls&) = delete;
    CountedHubCalls& operator=(const CountedHubCalls&) = delete;

private:
    bool installed_ = false;
};

}  // namespace Tolvar::isp
