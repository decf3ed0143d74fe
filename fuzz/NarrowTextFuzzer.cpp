// The narrow conversion of the host's wide texts (ToNarrowString and the platform's narrow
// text primitives) on arbitrary wide texts.
//
// Input: one mode byte, then the text. Mode bit 0 clear: each 4 bytes are one wchar_t, any
// 32-bit value (lone and paired surrogates, values beyond U+10FFFF); set: each 2 bytes are one
// UTF-16 unit. A NUL ends the text as it ends a C text. Mode bits 1 to 7 give the capacity,
// in bytes, of a buffer that the primitive conversion is asked to fill as well.
//
// Each result is compared with a conversion written out here: UTF-8 with '?' for a value that
// is no Unicode scalar. The platform's strict conversions must give the same UTF-8 for a text
// of scalars and refuse any other, convert it back unchanged, and take the input bytes as
// UTF-8 only if they are exactly the UTF-8 of what they gave. The buffers are heap blocks of exactly their size, so a write past the
// end (or past the NUL's place) is caught by AddressSanitizer; the text of the previous call,
// freed by the next one, is never touched again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/Utf8Oracle.h"
#include "pd/NarrowString.h"
#include "platform/NarrowText.h"
#include "platform/Utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "narrow text: %s\n", what);
    std::abort();
}

std::wstring wideText(const uint8_t* data, size_t size, bool utf16) {
    std::wstring text;
    const size_t step = utf16 ? 2 : 4;
    for (size_t i = 0; i + step <= size; i += step) {
        uint32_t value = data[i] | uint32_t{data[i + 1]} << 8;
        if (!utf16) value |= uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
        if (value == 0) break;
        text += static_cast<wchar_t>(value);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A short input reads as if padded with zeros.
    std::vector<uint8_t> padded;
    if (size < 1) {
        padded.assign(data, data + size);
        padded.resize(1);
        data = padded.data();
        size = 1;
    }
    const bool utf16 = data[0] & 1;
    const int capacity = data[0] >> 1;
    // Exactly the text and its NUL on the heap, so the conversion cannot read past its end
    // unnoticed.
    const std::wstring text = wideText(data + 1, size - 1, utf16);
    auto heapText = std::make_unique<wchar_t[]>(text.size() + 1);
    std::memcpy(heapText.get(), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    const std::string expected = expectedUtf8(text);

    const char* narrow = nullptr;
    try {
        narrow = Tolvar::pd::ToNarrowString(heapText.get());
    } catch (const std::exception&) {
        fail("a text of Unicode values was refused");
    }
    if (!narrow) fail("a text converted to null");
    if (std::strlen(narrow) != expected.size() || std::memcmp(narrow, expected.data(), expected.size()) != 0) {
        fail("the narrow text differs from the UTF-8 of the wide text");
    }

    const int length = static_cast<int>(text.size());
    if (Tolvar::platform::narrowSize(heapText.get(), length) != static_cast<int>(expected.size())) {
        fail("the measured size differs");
    }
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(capacity));
    const int written = Tolvar::platform::narrowConvert(heapText.get(), length, buffer.get(), capacity);
    const bool fits = expected.size() <= static_cast<size_t>(capacity) && !expected.empty();
    if (fits ? written != static_cast<int>(expected.size()) : written != 0) {
        fail("the primitive conversion wrote another count");
    }
    if (fits && std::memcmp(buffer.get(), expected.data(), expected.size()) != 0) {
        fail("the primitive conversion wrote other bytes");
    }

    bool scalars = true;
    for (wchar_t c : text) {
        auto cp = static_cast<uint32_t>(c);
        if (sizeof(wchar_t) == 2) cp &= 0xFFFF;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) scalars = false;
    }
    const std::optional<std::string> strict = Tolvar::platform::strictUtf8(text);
    if (strict != (scalars ? std::optional<std::string>(expected) : std::nullopt)) {
        fail("the strict conversion took a text it must refuse, or differs");
    }
    if (strict && Tolvar::platform::strictWide(*strict) != text) fail("the strict conversion does not convert back");
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const std::optional<std::wstring> wide = Tolvar::platform::strictWide(bytes)) {
        if (Tolvar::platform::strictUtf8(*wide) != bytes) fail("bytes taken as UTF-8 are not the UTF-8 of what they gave");
    }

    // The next conversion frees this one's text; a null text converts to null.
    if (Tolvar::pd::ToNarrowString(nullptr) != nullptr) fail("null did not convert to null");
    return 0;
}
