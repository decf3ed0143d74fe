#pragma once

// What the readers of image formats share: the lines of a text format, its hexadecimal pairs,
// and the collection of data into segments, which refuses data given twice and data past the
// end of the flash.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/Image.h"

namespace Tolvar::job::detail {

/// One line of a text file, without its line end and the blanks after it.
struct TextLine {
    uint64_t number = 0;  // from 1
    std::string_view text;
};

/// Calls `each` for every line that is not blank, until it returns false; a line ends with
/// LF, CR LF or CR.
template <typename Each>
void forEachLine(std::string_view content, Each&& each) {
    uint64_t number = 0;
    for (size_t at = 0; at < content.size();) {
        const size_t end = std::min(content.find_first_of("\r\n", at), content.size());
        std::string_view text = content.substr(at, end - at);
        ++number;
        at = end;
        if (at < content.size() && content[at++] == '\r' && at < content.size() && content[at] == '\n') ++at;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        if (!text.empty() && !each(TextLine{number, text})) return;
    }
}

/// The bytes that pairs of hexadecimal digits spell; none if a character is no hex digit or
/// the count is odd.
std::optional<std::vector<uint8_t>> hexPairs(std::string_view digits);

bool isHexDigit(char c);

/// The number that `bytes` (at most 8) spell, most significant first.
uint64_t bigEndian(std::span<const uint8_t> bytes);

/// Whether `content` starts with the ELF magic number, 0x7F 'ELF'.
bool isElf(std::span<const uint8_t> content);

/// Whether every byte is printable ASCII, a tab or a line end.
bool isText(std::span<const uint8_t> content);

/// "0x0400E8-0x0400FF", the addresses of `count` bytes from `first`.
std::string spanText(uint64_t first, uint64_t count);

/// Collects a file's data into segments.
class SegmentBuilder {
public:
    SegmentBuilder(const std::string& file, const ImageReadOptions& options);

    /// Adds `bytes` found at the file's address `fileAddress` on `line` (or, with line 0, in the
    /// part of the file `origin` names, such as "section .text"). Throws ImageFileError when
    /// they lie past the end of the flash or on data already given.
    void add(uint64_t fileAddress, std::span<const uint8_t> bytes, uint64_t line, const std::string& origin = {});
    bool empty() const { return pieces_.empty(); }
    uint64_t shift() const { return options_.shift; }
    std::vector<ImageSegment> finish();

    [[noreturn]] void fail(uint64_t line, std::string problem) const;

private:
    struct Piece {
        uint64_t end = 0;  // one past the last byte
        std::vector<uint8_t> bytes;
        uint64_t firstLine = 0;
        uint64_t lastLine = 0;
        std::string origin;
    };
    std::string givenBy(const Piece& piece) const;

    const std::string& file_;
    const ImageReadOptions& options_;
    std::map<uint64_t, Piece> pieces_;  // by flash address; apart, but not yet joined
};

Image readIntelHex(std::string_view content, const std::string& name, const ImageReadOptions& options);
Image readSRecord(std::string_view content, const std::string& name, const ImageReadOptions& options);
Image readElf(std::span<const uint8_t> content, const std::string& name, const ImageReadOptions& options);

}  // namespace Tolvar::job::detail
