#include "isp/CheckedSession.h"

#include <algorithm>
#include <array>
#include <utility>

#include "conductor/ConductorState.h"
#include "isp/RegisterAccess.h"
#include "platform/Sleep.h"

namespace Tolvar::isp {

namespace {

// An access and up to three repeats. At a failure rate of 1 % four failures in a row come once
// in 100 million accesses, far below anything a job of 16 MiB makes; more in a row mean the link
// itself is down.
constexpr int kAttempts = 4;

}  // namespace

CheckedSession::CheckedSession(std::function<bool()> hubPresent)
    : hubPresent_(std::move(hubPresent)) {}

CheckedSession::Result CheckedSession::classify(uint32_t code) {
    lastCode_ = code;
    if (!trusted_ || code == 0) return Result::Ok;
    ++counts_.failed;
    return Result::Failed;
}

CheckedSession::Result CheckedSession::rawWrite(uint8_t reg, uint8_t* data, uint16_t length) {
    if (!hubReady()) return Result::NoHub;
    detail::ConductorState& s = detail::state();
    return classify(s.fn.fn_RH_I2CWrite(s.pDev, reg, data, length));
}

CheckedSession::Result CheckedSession::rawRead(uint8_t reg, uint8_t& value) {
    if (!hubReady()) return Result::NoHub;
    detail::ConductorState& s = detail::state();
    value = 0;
    return classify(s.fn.fn_RH_I2CRead(s.pDev, reg, &value, 1));
}

AccessEnd CheckedSession::confirmLink() {
    return hubPresent_ && hubPresent_() ? AccessEnd::Failed : AccessEnd::Lost;
}

AccessEnd CheckedSession::repeated(const std::function<Result()>& attempt) {
    for (int i = 0; i < kAttempts; ++i) {
        switch (attempt()) {
            case Result::Ok: counts_.repeated += static_cast<uint64_t>(i); return AccessEnd::Done;
            case Result::NoHub: return AccessEnd::Lost;
            case Result::Failed: break;
        }
    }
    return confirmLink();
}

AccessEnd CheckedSession::write(uint8_t reg, uint8_t value) {
    uint8_t byte = 0;
    const AccessEnd access = repeated([&] {
        byte = value;  // the hub library takes a mutable pointer: a fresh copy each time
        return rawWrite(reg, &byte, 1);
    });
    // With results not trusted a write that reports success may not have reached the chip.
    if (access == AccessEnd::Done && trusted_) known_[reg] = value;
    else known_[reg].reset();
    return access;
}

AccessEnd CheckedSession::read(uint8_t reg, uint8_t& value) {
    return repeated([&] { return rawRead(reg, value); });
}

AccessEnd CheckedSession::burst(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 256> buffer{};
    const size_t length = std::min(bytes.size(), buffer.size());
    if (length == 0) return AccessEnd::Done;
    return repeated([&] {
        std::copy_n(bytes.begin(), length, buffer.begin());
        return rawWrite(kDataRegister, buffer.data(), static_cast<uint16_t>(length));
    });
}

AccessEnd CheckedSession::start(uint8_t reg, uint8_t value, uint8_t statusRegister,
                             const std::function<bool(uint8_t)>& started,
                             const std::function<AccessEnd(uint8_t)>& again) {
    uint64_t sentAgain = 0;
    uint8_t status = 0;
    known_[reg].reset();  // a start register reads back the chip's status, not what was written
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0) {
            if (again) {
                if (const AccessEnd prepared = again(status); prepared != AccessEnd::Done) {
                    return prepared;
                }
            }
            ++sentAgain;
        }
        uint8_t byte = value;
        const Result sent = rawWrite(reg, &byte, 1);
        if (sent == Result::NoHub) return AccessEnd::Lost;
        if (sent == Result::Ok) {
            counts_.repeated += sentAgain;
            return AccessEnd::Done;
        }
        // A start reported as failed may have reached the chip: sending it blindly again could
        // start the operation twice. The status says which.
        if (const AccessEnd looked = read(statusRegister, status); looked != AccessEnd::Done) {
            return looked;
        }
        if (started(status)) {
            counts_.repeated += sentAgain;
            return AccessEnd::Done;
        }
    }
    return AccessEnd::Failed;
}

WaitResult CheckedSession::paced(uint8_t reg, const std::function<bool(uint8_t, Result)>& done,
                                 const Pacing& pacing, bool failuresEndTheWait) {
    WaitResult result;
    uint32_t reads = 0;
    uint32_t sleep = std::max<uint32_t>(pacing.firstSleepMs, 1);
    int failuresInRow = 0;
    int strangeCodesInRow = 0;
    for (;;) {
        uint8_t value = 0;
        const Result read = rawRead(reg, value);
        ++reads;
        if (read == Result::NoHub) {
            result.end = WaitEnd::Lost;
            return result;
        }
        result.value = value;
        if (done(value, read)) {
            if (read == Result::Ok) counts_.repeated += static_cast<uint64_t>(failuresInRow);
            result.end = WaitEnd::Done;
            return result;
        }
        if (read == Result::Failed) {
            if (++failuresInRow >= kAttempts) {
                const AccessEnd link = confirmLink();
                if (link == AccessEnd::Lost || failuresEndTheWait) {
                    result.end = link == AccessEnd::Lost ? WaitEnd::Lost : WaitEnd::Failed;
                    return result;
                }
                failuresInRow = 0;
            }
        } else {
            counts_.repeated += static_cast<uint64_t>(failuresInRow);
            failuresInRow = 0;
            // With results not trusted a failed read is not recognisable as such, but a run of
            // codes unlike that of a read that worked still hints at a hub that has gone.
            if (!trusted_ && lastCode_ != workingCode_) {
                if (++strangeCodesInRow >= kAttempts) {
                    if (confirmLink() == AccessEnd::Lost) {
                        result.end = WaitEnd::Lost;
                        return result;
                    }
                    strangeCodesInRow = 0;
                }
            } else {
                strangeCodesInRow = 0;
            }
        }
        if (reads < pacing.quickReads) continue;
        if (result.sleptMs >= pacing.limitMs) {
            result.end = WaitEnd::TimedOut;
            return result;
        }
        platform::sleepMilliseconds(sleep);
        result.sleptMs += sleep;
        sleep = std::max<uint32_t>(std::min(sleep * 2, pacing.maxSleepMs), 1);
    }
}

WaitResult CheckedSession::wait(uint8_t reg, const std::function<bool(uint8_t)>& done,
                                const Pacing& pacing) {
    return paced(
        reg, [&](uint8_t value, Result read) { return read == Result::Ok && done(value); },
        pacing, true);
}

WaitResult CheckedSession::waitForProof(uint8_t reg, uint8_t mask, const Pacing& pacing) {
    return paced(
        reg,
        [&](uint8_t value, Result read) {
            if ((value & mask) != mask) return false;
            if (read == Result::Failed) {
                // The byte was cleared before the read, so the read worked: the library's
                // report of failure means something else than failure.
                --counts_.failed;
                trusted_ = false;
                forgetRegisters();
                workingCode_ = lastCode_;
            }
            return true;
        },
        pacing, false);
}

// --- Counting the hub calls ---------------------------------------------------------------------

namespace {

uint64_t* countedCalls = nullptr;
hublib::RH_I2CWrite_t uncountedWrite = nullptr;
hublib::RH_I2CRead_t uncountedRead = nullptr;

extern "C" {
uint32_t TOLVAR_CDECL countedI2CWrite(hublib::HubHandle hub, uint32_t reg, uint8_t* data,
                                      uint16_t length) {
    ++*countedCalls;
    return uncountedWrite(hub, reg, data, length);
}
uint32_t TOLVAR_CDECL countedI2CRead(hublib::HubHandle hub, uint32_t reg, uint8_t* data,
                                     uint16_t length) {
    ++*countedCalls;
    return uncountedRead(hub, reg, data, length);
}
}

}  // namespace

CountedHubCalls::CountedHubCalls(uint64_t& calls) {
    hublib::HubFunctionTable& fn = detail::state().fn;
    if (countedCalls || !fn.fn_RH_I2CWrite || !fn.fn_RH_I2CRead) return;
    countedCalls = &calls;
    uncountedWrite = std::exchange(fn.fn_RH_I2CWrite, countedI2CWrite);
    uncountedRead = std::exchange(fn.fn_RH_I2CRead, countedI2CRead);
    installed_ = true;
}

CountedHubCalls::~CountedHubCalls() {
    if (!installed_) return;
    hublib::HubFunctionTable& fn = detail::state().fn;
    // A binding made in between filled the table anew; then there is nothing to put back.
    if (fn.fn_RH_I2CWrite == countedI2CWrite) fn.fn_RH_I2CWrite = uncountedWrite;
    if (fn.fn_RH_I2CRead == countedI2CRead) fn.fn_RH_I2CRead = uncountedRead;
    countedCalls = nullptr;
}

}  // namespace Tolvar::isp
