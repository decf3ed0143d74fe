#pragma once

// This test program replaces the global array new, so that a test can have a huge buffer
// refused, or pretend to grant one that is never touched.

namespace Tolvar::testing {

/// How array allocations of 1 GiB or more are served.
enum class HugeArrays {
    real,       ///< as any other allocation
    refused,    ///< std::bad_alloc
    pretended,  ///< a token address that must never be written; deleting it does nothing
};

void setHugeArrays(HugeArrays mode);

}  // namespace Tolvar::testing
