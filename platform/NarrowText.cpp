/*
 * Sends measuring and converting to the replacement table if one is set, else to the platform's
 * own. The table is looked up at each call, so a replacement between the two steps would mix
 * conversions.
 */
#include "platform/NarrowText.h"

#include <atomic>

namespace Tolvar::platform {

namespace {

std::atomic<const NarrowTextPrimitives*> activeConversion{nullptr};

const NarrowTextPrimitives& conversion() {
    const NarrowTextPrimitives* replaced = activeConversion.load();
    return replaced ? *replaced : systemNarrowText();
}

}  // namespace

void setNarrowText(const NarrowTextPrimitives* primitives) { activeConversion = primitives; }

int narrowSize(const wchar_t* text, int length) { return conversion().size(text, length); }

int narrowConvert(const wchar_t* text, int length, char* out, int capacity) {
    return conversion().convert(text, length, out, capacity);
}

}  // namespace Tolvar::platform
