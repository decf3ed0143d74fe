// Image files: recognising the format, reading the file, and collecting the data of any format
// into segments.

#include <array>
#include <fstream>
#include <system_error>

#include "job/Image.h"
#include "job/ImageParsing.h"
#include "job/Text.h"

namespace Tolvar::job {

namespace {

// One row per format: the short name that imageFormatNamed accepts and imageFormatName gives back,
// and the title that goes into messages. The three lookups below search the table from the top, so
// a format added to the enum without a row here would be shown as "?" and could not be chosen by
// name.
struct FormatNames {
    ImageFormat format;
    std::string_view name;
    std::string_view title;
};

constexpr std::array<FormatNames, 5> kFormats = {{
    {ImageFormat::Auto, "auto", "recognised by content"},
    {ImageFormat::Raw, "raw", "raw binary"},
    {ImageFormat::IntelHex, "ihex", "Intel HEX"},
    {ImageFormat::SRecord, "srec", "Motorola S-record"},
    {ImageFormat::Elf, "elf", "ELF"},
}};

/// Whether `line` has the shape of a record of `format` (Intel HEX or S-record): its mark and
/// hexadecimal digits. Whether the digits make a good record is for the reader to tell.
bool shapedAsRecord(ImageFormat format, std::string_view line) {
    // The index of the first character that must be a hex digit: 1 after the ':' of Intel HEX, 2
    // after the 'S' and the type digit of an S-record.
    size_t digitsFrom = 1;
    if (format == ImageFormat::IntelHex) {
        if (line.size() < 2 || line[0] != ':') return false;
    } else {
        // At least one digit has to follow the mark, so "S1" alone is no record while "S11" has
        // the shape of one.
        if (line.size() < 3 || line[0] != 'S' || line[1] < '0' || line[1] > '9') return false;
        digitsFrom = 2;
    }
    // An odd number of digits passes on purpose: a record cut short still counts as one of its
    // format, and the reader then refuses it with a message of its own.
    for (size_t i = digitsFrom; i < line.size(); ++i) {
        if (!detail::isHexDigit(line[i])) return false;
    }
    return true;
}

std::string_view asText(std::span<const uint8_t> content) {
    return {reinterpret_cast<const char*>(content.data()), content.size()};
}

/// The format whose records a file that starts so would hold; Raw for none.
ImageFormat recordsLike(std::span<const uint8_t> head) {
    const std::string_view text = asText(head);
    // Two characters settle Intel HEX and three an S-record, so the 4-byte head that
    // mayPlaceItsData takes gives the same answer here as the whole file. A shorter head gives a
    // shorter view, which the length checks in shapedAsRecord turn away.
    if (shapedAsRecord(ImageFormat::IntelHex, text.substr(0, 2))) return ImageFormat::IntelHex;
    if (shapedAsRecord(ImageFormat::SRecord, text.substr(0, 3))) return ImageFormat::SRecord;
    return ImageFormat::Raw;
}

}  // namespace

std::string_view imageFormatName(ImageFormat format) {
    for (const FormatNames& f : kFormats) {
        if (f.format == format) return f.name;
    }
    return "?";
}

std::optional<ImageFormat> imageFormatNamed(std::string_view name) {
    for (const FormatNames& f : kFormats) {
        if (f.name == name) return f.format;
    }
    return std::nullopt;
}

std::string_view imageFormatTitle(ImageFormat format) {
    for (const FormatNames& f : kFormats) {
        if (f.format == format) return f.title;
    }
    return "?";
}

uint64_t Image::size() const {
    uint64_t bytes = 0;
    // Only data counts: the gaps between segments are left out, so this can be far less than the
    // span of addresses the image covers.
    for (const ImageSegment& s : segments) bytes += s.bytes.size();
    return bytes;
}

ImageFileError::ImageFileError(std::string file, uint64_t line, std::string problem, bool recognised)
    : std::runtime_error(file + (line ? " line " + std::to_string(line) : std::string()) + ": " + problem),
      file_(std::move(file)), line_(line), problem_(std::move(problem)), recognised_(recognised) {}

bool mayPlaceItsData(std::span<const uint8_t> head) {
    return detail::isElf(head) || recordsLike(head) != ImageFormat::Raw;
}

ImageFormat recogniseImage(std::span<const uint8_t> content, const std::string& name) {
    if (detail::isElf(content)) return ImageFormat::Elf;
    const std::string_view text = asText(content);
    const ImageFormat candidate = recordsLike(content);
    if (candidate == ImageFormat::Raw) return candidate;
    // The first line that is not shaped as a record. The walk stops there, so the error names the
    // earliest bad line; blank lines never get this far.
    std::optional<detail::TextLine> odd;
    detail::forEachLine(text, [&](const detail::TextLine& line) {
        if (!shapedAsRecord(candidate, line.text)) odd = line;
        return !odd;
    });
    if (!odd) return candidate;
    // A binary that merely starts with the mark of a record holds bytes no text has.
    if (!detail::isText(content)) return ImageFormat::Raw;
    const std::string title(imageFormatTitle(candidate));
    // The closing `true` sets recognisedOnly(), which tells the caller that the same file would be
    // taken if it were read as raw.
    throw ImageFileError(name, odd->number,
                         "not " + std::string(candidate == ImageFormat::IntelHex ? "an " : "a ") + title +
                             " record, though the file starts as " + title + ": the file is damaged, or is text "
                             "of another kind",
                         true);
}

Image readImage(std::span<const uint8_t> content, const std::string& name, const ImageReadOptions& options) {
    // Checked before any format is considered, because a raw image without bytes would become an
    // empty segment, which Image rules out and whose last() would fall before its address.
    if (content.empty()) throw ImageFileError(name, 0, "it is empty (0 bytes); check that it was built");
    // A format the caller names skips the recognition and its errors, so a text file refused under
    // Auto can still be read as raw.
    const ImageFormat format =
        options.format == ImageFormat::Auto ? recogniseImage(content, name) : options.format;
    switch (format) {
        case ImageFormat::IntelHex:
            return detail::readIntelHex(asText(content), name, options);
        case ImageFormat::SRecord:
            return detail::readSRecord(asText(content), name, options);
        case ImageFormat::Elf:
            return detail::readElf(content, name, options);
        // Raw ends here; recogniseImage never returns Auto. The file gives no addresses, so its
        // bytes start at `shift`, no entry is set, and the limit is not applied.
        default: {
            Image image;
            image.format = ImageFormat::Raw;
            image.segments.push_back({options.shift, std::vector<uint8_t>(content.begin(), content.end())});
            return image;
        }
    }
}

Image loadImageFile(const std::string& path, const ImageReadOptions& options) {
    // Going through char8_t makes the path be decoded as UTF-8; a plain char string would be taken
    // in the platform's own narrow encoding, which on Windows is often another one.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    std::error_code error;
    // Looked at before it is opened, so that a pipe or a device named by mistake is refused
    // instead of waited on.
    const auto status = std::filesystem::status(file, error);
    if (error) throw ImageFileError(path, 0, "it cannot be read: " + error.message() + "; check the path");
    if (!std::filesystem::is_regular_file(status)) {
        throw ImageFileError(path, 0, "it is not a regular file; name the image file itself");
    }
    const uint64_t size = std::filesystem::file_size(file, error);
    if (error) throw ImageFileError(path, 0, "it cannot be read: " + error.message());
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ImageFileError(path, 0, "it cannot be opened; check its permissions");
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // The size was taken before the file was opened, so both directions are checked: a file that
    // shrank makes the read fail, and one that grew still has a byte for peek() to find. An empty
    // file passes with 0 bytes and is refused by readImage.
    if (!in || static_cast<uint64_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof()) {
        throw ImageFileError(path, 0, "it changed while it was read; try again once it is written");
    }
    return readImage(bytes, path, options);
}

namespace detail {

bool isElf(std::span<const uint8_t> content) {
    static constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    return content.size() >= 4 && std::equal(kElfMagic, kElfMagic + 4, content.begin());
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// An empty text is valid and gives an empty vector, not nullopt, so callers have to check the
// length themselves. Both cases of letter are taken: "1aF0" gives 0x1A, 0xF0.
std::optional<std::vector<uint8_t>> hexPairs(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    const auto value = [](char c) {
        // Setting bit 0x20 turns a capital letter into its small one: 'C' becomes 'c', and 'c' -
        // 'a' + 10 is 12. This holds only for hex digits, which is why the loop tests both
        // characters before it converts them.
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    std::vector<uint8_t> bytes(digits.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!isHexDigit(digits[2 * i]) || !isHexDigit(digits[2 * i + 1])) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(value(digits[2 * i]) << 4 | value(digits[2 * i + 1]));
    }
    return bytes;
}

uint64_t bigEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    // Each step moves the earlier bytes up by 8 bits: 0x12, 0x34 gives 0x1234. No bytes give 0,
    // and with more than 8 the first ones would be shifted out.
    for (uint8_t b : bytes) value = value << 8 | b;
    return value;
}

bool isText(std::span<const uint8_t> content) {
    // Bytes from 0x7F up fail, so a text with accented letters in UTF-8 counts as binary too.
    return std::all_of(content.begin(), content.end(),
                       [](uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; });
}

// `count` must be at least 1, as the range is shown with its last byte included: 0x10 bytes from
// 0x100 end at 0x10F.
std::string spanText(uint64_t first, uint64_t count) { return rangeText(first, first + count - 1); }

// Both arguments are kept as references, so the name and the options must outlive the builder.
SegmentBuilder::SegmentBuilder(const std::string& file, const ImageReadOptions& options)
    : file_(file), options_(options) {}

void SegmentBuilder::fail(uint64_t line, std::string problem) const {
    throw ImageFileError(file_, line, std::move(problem));
}

// The lines are the first and last that fed the piece; lines between them may have placed data
// elsewhere.
std::string SegmentBuilder::givenBy(const Piece& piece) const {
    if (!piece.origin.empty()) return piece.origin;
    if (piece.firstLine == piece.lastLine) return "data given on line " + std::to_string(piece.firstLine);
    return "data given on lines " + std::to_string(piece.firstLine) + " to " + std::to_string(piece.lastLine);
}

void SegmentBuilder::add(uint64_t fileAddress, std::span<const uint8_t> bytes, uint64_t line,
                         const std::string& origin) {
    // A data record of 0 bytes leaves no piece behind, so empty() still reports a file that has
    // only such records, and no empty segment can arise.
    if (bytes.empty()) return;
    const std::string subject = line ? "its data" : origin;
    const uint64_t count = bytes.size();
    const uint64_t shift = options_.shift;
    const uint64_t limit = options_.limit;
    // Compared by subtraction, in this order, so that no sum can wrap: each difference is formed
    // only once the test before it has shown that it is positive. With a limit of 0x200000 and a
    // shift of 0x1000, file address 0x1FF000 leaves 0x1000 to the end, which the shift uses up, so
    // the data is refused.
    if (fileAddress >= limit || shift >= limit - fileAddress || count > limit - fileAddress - shift) {
        std::string where;
        // The addresses go into the message only if they can be worked out in 64 bits; otherwise
        // it does without them.
        if (fileAddress <= UINT64_MAX - shift && count - 1 <= UINT64_MAX - (fileAddress + shift)) {
            where = " at " + spanText(fileAddress + shift, count);
        }
        fail(line, subject + where + (shift ? " (moved by " + hex(shift) + ")" : "") + " reaches beyond " +
                       options_.limitName + ", which ends at " + address(limit - 1));
    }
    const uint64_t first = fileAddress + shift;
    const uint64_t end = first + count;
    // The pieces never overlap each other, so only two can touch the new data: the first one that
    // starts at or after it, and the one before that. If a piece covers 0x100 to 0x10F, data at
    // 0x108 is caught through the second, whose end 0x110 lies past 0x108.
    auto next = pieces_.lower_bound(first);
    auto overlapping = next != pieces_.end() && next->first < end ? next : pieces_.end();
    std::map<uint64_t, Piece>::iterator before = pieces_.end();
    if (next != pieces_.begin()) {
        before = std::prev(next);
        if (before->second.end > first) overlapping = before;
    }
    if (overlapping != pieces_.end()) {
        fail(line, subject + " at " + spanText(first, count) + " overlaps " + givenBy(overlapping->second));
    }
    // Records of a text format mostly follow one another: each continues the piece before it.
    if (before != pieces_.end() && before->second.end == first && origin.empty() && before->second.origin.empty()) {
        Piece& piece = before->second;
        piece.bytes.insert(piece.bytes.end(), bytes.begin(), bytes.end());
        piece.end = end;
        piece.firstLine = std::min(piece.firstLine, line);
        piece.lastLine = std::max(piece.lastLine, line);
        return;
    }
    // The key is always new, since a piece starting at the same address would have been an
    // overlap. Data with a named origin keeps a piece of its own even where it continues another,
    // so that a later overlap message names the right part.
    pieces_.emplace(first, Piece{end, std::vector<uint8_t>(bytes.begin(), bytes.end()), line, line, origin});
}

// Joins pieces that touch, in address order. It moves the bytes out and leaves the builder empty,
// so empty() has to be asked before.
std::vector<ImageSegment> SegmentBuilder::finish() {
    std::vector<ImageSegment> segments;
    for (auto& [first, piece] : pieces_) {
        // A gap of even one byte starts a new segment, because nothing may be made up for bytes
        // the file does not give.
        if (!segments.empty() && segments.back().address + segments.back().bytes.size() == first) {
            auto& bytes = segments.back().bytes;
            bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
        } else {
            segments.push_back({first, std::move(piece.bytes)});
        }
    }
    pieces_.clear();
    return segments;
}

}  // namespace detail

}  // namespace Tolvar::job
