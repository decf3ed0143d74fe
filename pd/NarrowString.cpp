#include "pd/NarrowString.h"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "conductor/ConductorState.h"
#include "platform/NarrowText.h"

namespace Tolvar::pd {

namespace {

constexpr size_t kIntMax = INT_MAX;

[[noreturn]] void conversionFailed() {
    throw std::invalid_argument(
        "Conversion from WideChar to MultiByte failed.  Please check the content of the string "
        "and/or locale settings.");
}

[[noreturn]] void tooLong() { throw std::out_of_range("Size of string exceeds INT_MAX."); }

}  // namespace

const char* ToNarrowString(const wchar_t* text) {
    detail::ConductorState& s = detail::state();
    s.context.reset();  // frees every text of the previous conversion
    s.context = std::make_unique<detail::ConversionContext>();
    if (!text) return nullptr;

    const size_t length = std::wcslen(text);
    // Each wide character gives at least one narrow byte, so a text too long for the
    // conversion's int length would exceed the size limit as well.
    if (length > kIntMax) tooLong();
    const int wideLength = static_cast<int>(length);

    const int measured = platform::narrowSize(text, wideLength);
    if (measured < 0 || (measured == 0 && length != 0)) conversionFailed();
    const size_t size = static_cast<size_t>(measured) + 1;  // with the terminating NUL

    std::unique_ptr<char[]> buffer(new char[size]);
    if (size > kIntMax) tooLong();  // the conversion takes the buffer size as an int

    const int written =
        platform::narrowConvert(text, wideLength, buffer.get(), static_cast<int>(size));
    if (written < 0 || static_cast<size_t>(written) >= size || (written == 0 && length != 0)) {
        conversionFailed();
    }
    buffer[static_cast<size_t>(written)] = '\0';

    const char* narrow = buffer.get();
    s.context->texts.push_back(std::move(buffer));
    return narrow;
}

}  // namespace Tolvar::pd
