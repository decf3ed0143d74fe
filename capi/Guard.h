#pragma once

// The boundary between the C interface and the C++ library: argument checks, the per-thread
// last-error message, and the one place where exceptions are turned into statuses.

#include <cstddef>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include "capi/tolvar.h"

namespace Tolvar::capi {

/// Empties the calling thread's last-error message.
void clearLastError() noexcept;

/// Stores `message` as the calling thread's last error (cut to fit a fixed store, so that
/// reporting an error never allocates) and returns `status`.
tolvar_status fail(tolvar_status status, const char* message) noexcept;

/// The same, with the message "<function>: <detail>".
tolvar_status failIn(const char* function, tolvar_status status, const char* detail) noexcept;

/// A pointer parameter that must not be null.
struct Required {
    const void* pointer;
    const char* name;
};

/// TOLVAR_OK when every pointer is set; otherwise TOLVAR_E_NULL_ARGUMENT naming the first
/// null one.
tolvar_status requirePointers(const char* function, std::initializer_list<Required> pointers) noexcept;

/// TOLVAR_OK unless `array` is null while `count` is above 0.
tolvar_status requireArray(const char* function, const void* array, size_t count,
                           const char* name) noexcept;

/// Runs `body` (which returns a status) and turns whatever it raises into a status and the
/// thread's last-error message. The library's own conversion errors keep their message as it
/// is; anything unexpected is prefixed with the function's name.
template <typename Body>
tolvar_status guarded(const char* function, Body&& body) noexcept {
    clearLastError();
    try {
        return body();
    } catch (const std::invalid_argument& e) {
        return fail(TOLVAR_E_INVALID_ARGUMENT, e.what());
    } catch (const std::out_of_range& e) {
        return fail(TOLVAR_E_OUT_OF_RANGE, e.what());
    } catch (const std::length_error& e) {
        return failIn(function, TOLVAR_E_OUT_OF_RANGE, e.what());
    } catch (const std::bad_alloc&) {
        return fail(TOLVAR_E_OUT_OF_MEMORY, "Out of memory.");
    } catch (const std::exception& e) {
        return failIn(function, TOLVAR_E_INTERNAL, e.what());
    } catch (...) {
        return failIn(function, TOLVAR_E_INTERNAL, "unknown exception");
    }
}

/// An operation without a result.
template <typename Operation>
tolvar_status action(const char* function, Operation&& operation) noexcept {
    return guarded(function, [&]() -> tolvar_status {
        operation();
        return TOLVAR_OK;
    });
}

/// An operation whose result goes to `*out` (a boolean becomes 0 or 1), written only when the
/// operation returns.
template <typename Out, typename Operation>
tolvar_status withResult(const char* function, Out* out, const char* outName,
                         Operation&& operation) noexcept {
    return guarded(function, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(function, {{out, outName}})) return s;
        *out = static_cast<Out>(operation());
        return TOLVAR_OK;
    });
}

}  // namespace Tolvar::capi
