#pragma once

// Replacements of the global array new and delete, so that a test can refuse a huge buffer, or
// pretend to grant one that is never touched, and can see a text being freed without reading
// freed memory. The test support is a static library: only a test program that calls one of
// these functions links the replacements in; every other program keeps the standard ones.

namespace Tolvar::testing {

/// How array allocations of 1 GiB or more are served.
enum class HugeArrays {
    real,       ///< as any other allocation
    refused,    ///< std::bad_alloc
    pretended,  ///< a token address that must never be written; deleting it does nothing
};

void setHugeArrays(HugeArrays mode);

/// Starts watching for `array` to be passed to delete[]; null stops watching.
void watchRelease(const void* array);

/// True once the watched array was deleted.
bool watchedReleased();

}  // namespace Tolvar::testing
