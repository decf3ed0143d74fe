/*
 * Answers both steps of a narrow conversion from `steered` and notes the arguments there.
 */
#include "tests/support/SteeredNarrowText.h"

namespace Tolvar::testing {

namespace {

int steeredSize(const wchar_t*, int length) {
    steered.lastLength = length;
    return steered.size;
}

int steeredConvert(const wchar_t*, int length, char* out, int capacity) {
    steered.lastLength = length;
    steered.lastCapacity = capacity;
    // Bounded by `capacity`, so a test may claim more bytes written than the buffer holds.
    for (int i = 0; i < steered.written && i < capacity; ++i) out[i] = 'x';
    return steered.written;
}

}  // namespace

SteeredConversion steered;

const platform::NarrowTextPrimitives kSteered{steeredSize, steeredConvert};

}  // namespace Tolvar::testing
