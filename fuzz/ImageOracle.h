#pragma once

// What the fuzz targets of the image formats check of any input: reading it ends in an Image
// or an ImageFileError, never another exception or a crash; an Image's segments are ascending,
// apart (data that continues other data is one segment), none empty, all inside the flash;
// moved by an offset, the same file gives the same segments moved, or is refused for data past
// the flash; and recognised by content, it reads as when its format is named.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/Image.h"

namespace Tolvar::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "image: %s\n", what.c_str());
    std::abort();
}

/// The segments of `content` read as `format`, or none when it is refused.
inline std::optional<std::vector<job::ImageSegment>> readAs(std::span<const uint8_t> content, job::ImageFormat format,
                                                            uint64_t shift = 0, uint64_t limit = 1ull << 32) {
    job::ImageReadOptions options;
    options.format = format;
    options.shift = shift;
    options.limit = limit;
    try {
        return job::readImage(content, "fuzz", options).segments;
    } catch (const job::ImageFileError& e) {
        if (e.problem().empty()) fail("a refusal without a reason");
        return std::nullopt;
    }
}

inline void checkSegments(const std::vector<job::ImageSegment>& segments, uint64_t limit) {
    if (segments.empty()) fail("an image without data");
    for (size_t i = 0; i < segments.size(); ++i) {
        const job::ImageSegment& s = segments[i];
        if (s.bytes.empty()) fail("an empty segment");
        if (s.address >= limit || s.bytes.size() > limit - s.address) fail("a segment past the flash");
        if (i > 0 && s.address <= segments[i - 1].last() + 1) fail("segments out of order, overlapping or not joined");
    }
}

/// The checks of the header on `content` read as `format`; `encode`, when given, writes
/// segments back in the format, which must read as the same segments.
inline void checkImageFormat(std::span<const uint8_t> content, job::ImageFormat format,
                             const std::function<std::string(const std::vector<job::ImageSegment>&)>& encode = {}) {
    const auto read = readAs(content, format);
    if (read) {
        checkSegments(*read, 1ull << 32);
        if (encode) {
            const std::string text = encode(*read);
            const auto again = readAs(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), format);
            if (!again || *again != *read) fail("written back, the segments read otherwise");
        }
    }
    // Moved by two banks into a 1 MiB flash.
    constexpr uint64_t kShift = 0x20000;
    constexpr uint64_t kLimit = 1 << 20;
    const auto moved = readAs(content, format, kShift, kLimit);
    if (moved) {
        checkSegments(*moved, kLimit);
        if (!read) fail("moved, a file that is refused reads");
        if (moved->size() != read->size()) fail("moved, the file has other segments");
        for (size_t i = 0; i < read->size(); ++i) {
            if ((*moved)[i].address != (*read)[i].address + kShift || (*moved)[i].bytes != (*read)[i].bytes) {
                fail("moved, a segment lies elsewhere or holds other bytes");
            }
        }
    } else if (read) {
        const bool fits = read->back().last() + kShift < kLimit;
        if (fits) fail("moved, a file that fits the flash is refused");
    }
    // Recognised by content: the same as named, or raw.
    std::optional<job::ImageFormat> recognised;
    try {
        recognised = job::recogniseImage(content, "fuzz");
    } catch (const job::ImageFileError&) {
        return;
    }
    if (*recognised == format) {
        const auto automatic = readAs(content, job::ImageFormat::Auto);
        if (automatic != read) fail("recognised by content, it reads otherwise than named");
    }
}

}  // namespace Tolvar::fuzz
