// The narrow encoding is UTF-8, which has an exact form for every Unicode scalar value; only a
// lone surrogate or a value beyond U+10FFFF falls back to '?'.

#include "platform/NarrowText.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/Utf8.h"

namespace Tolvar::platform {

namespace {

std::string utf8Of(const wchar_t* text, int length) {
    return wideToUtf8(std::wstring_view(text, static_cast<size_t>(length)));
}

// Like the Windows function, a result that an int cannot hold counts as a failure.
int utf8Size(const wchar_t* text, int length) {
    if (length <= 0) return 0;
    const size_t size = utf8Of(text, length).size();
    return size > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(size);
}

int utf8Convert(const wchar_t* text, int length, char* out, int capacity) {
    if (length <= 0 || capacity <= 0) return 0;
    const std::string narrow = utf8Of(text, length);
    if (narrow.size() > static_cast<size_t>(capacity)) return 0;
    std::memcpy(out, narrow.data(), narrow.size());
    return static_cast<int>(narrow.size());
}

constexpr NarrowTextPrimitives kSystemNarrowText{utf8Size, utf8Convert};

}  // namespace

const NarrowTextPrimitives& systemNarrowText() { return kSystemNarrowText; }

}  // namespace Tolvar::platform
