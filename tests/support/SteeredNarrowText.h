#pragma once

// A narrow conversion that answers what the test says, for the failures of the conversion that
// the platform's own one cannot be made to show.

#include "platform/NarrowText.h"

namespace Tolvar::testing {

struct SteeredConversion {
    int size = 0;           ///< what the size query answers
    int written = 0;        ///< what the conversion answers; it fills that many bytes with 'x'
    int lastLength = -1;    ///< the text length of the last query or conversion
    int lastCapacity = -1;  ///< the buffer capacity of the last conversion
};

/// What the steered conversion answers and what it was last asked.
extern SteeredConversion steered;

/// The steered conversion, for platform::setNarrowText.
extern const platform::NarrowTextPrimitives kSteered;

}  // namespace Tolvar::testing
