/*
 * Keeps the last error text of each thread for the C interface and offers the argument checks that
 * fill it. A failing check or fail call writes the text and returns the status, so a caller can
 * return the result directly; tolvar_last_error then reads it on the same thread. Success leaves
 * older text in place until clearLastError runs.
 */
#include "capi/Guard.h"

#include <cstdio>
#include <cstring>

namespace Tolvar::capi {

namespace {

// Fixed per-thread store: recording an error must not itself fail for want of memory.
constexpr size_t kMessageCapacity = 1024;
thread_local char lastError[kMessageCapacity] = "";

}  // namespace

void clearLastError() noexcept { lastError[0] = '\0'; }

// Text beyond 1023 characters is cut off, and a null message stores an empty one.
tolvar_status fail(tolvar_status status, const char* message) noexcept {
    std::snprintf(lastError, kMessageCapacity, "%s", message ? message : "");
    return status;
}

tolvar_status failIn(const char* function, tolvar_status status, const char* detail) noexcept {
    std::snprintf(lastError, kMessageCapacity, "%s: %s", function, detail ? detail : "");
    return status;
}

// Stops at the first null in list order, so only that argument is named.
tolvar_status requirePointers(const char* function,
                              std::initializer_list<Required> pointers) noexcept {
    for (const Required& p : pointers) {
        if (!p.pointer) {
            std::snprintf(lastError, kMessageCapacity, "%s: %s is null", function, p.name);
            return TOLVAR_E_NULL_ARGUMENT;
        }
    }
    return TOLVAR_OK;
}

tolvar_status requireArray(const char* function, const void* array, size_t count,
                           const char* name) noexcept {
    // A null array is accepted when its count is 0.
    if (array || count == 0) return TOLVAR_OK;
    std::snprintf(lastError, kMessageCapacity, "%s: %s is null but its count is %llu",
                  function, name, static_cast<unsigned long long>(count));
    return TOLVAR_E_NULL_ARGUMENT;
}

}  // namespace Tolvar::capi

// Points into the calling thread's buffer, so the next failure or clear on that thread changes the
// text; copy it to keep it.
const char* TOLVAR_CDECL tolvar_last_error(void) { return Tolvar::capi::lastError; }

const char* TOLVAR_CDECL tolvar_status_name(tolvar_status status) {
    switch (status) {
        case TOLVAR_OK: return "ok";
        case TOLVAR_E_NULL_ARGUMENT: return "null-argument";
        case TOLVAR_E_INVALID_ARGUMENT: return "invalid-argument";
        case TOLVAR_E_OUT_OF_RANGE: return "out-of-range";
        case TOLVAR_E_OUT_OF_MEMORY: return "out-of-memory";
        case TOLVAR_E_INTERNAL: return "internal";
        default: return "unknown";
    }
}
