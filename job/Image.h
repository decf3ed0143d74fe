#pragma once

// Image files as firmware arrives: a raw binary, whose bytes go to the flash as they are, or a
// file that places its data itself at flash addresses — Intel HEX, Motorola S-record, ELF. This
// is the one place that reads them, for the tool, packages and the C and Python hosts alike.
//
// A file's data becomes segments: runs of bytes at flash addresses, ascending and apart. Every
// check of a format is made (each record's checksum, its length, its type; data given twice;
// data past the end of the flash) and a file that fails one is refused whole, naming the line
// (or, for ELF, the section) that failed it: nothing of it reaches a chip.
//
// ELF files are read as `objcopy -O binary` reads them: the contents of every allocated section
// that has any, each at its load address (the physical address of the program segment that
// holds it, else its own address); a file without sections by its loadable segments. Never the
// ELF file's own bytes, unless it is read as raw on purpose.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CallingConvention.h"

namespace Tolvar::job {

enum class ImageFormat : uint8_t {
    Auto,      ///< recognised by content
    Raw,       ///< the file's bytes as they are
    IntelHex,  ///< data, extended segment and linear address, start and end records
    SRecord,   ///< Motorola S0 to S9
    Elf,
};

/// "auto", "raw", "ihex", "srec", "elf".
TOLVAR_API std::string_view imageFormatName(ImageFormat format);
/// The format of that name; none for any other text.
TOLVAR_API std::optional<ImageFormat> imageFormatNamed(std::string_view name);
/// How people call it: "raw binary", "Intel HEX", "Motorola S-record", "ELF".
TOLVAR_API std::string_view imageFormatTitle(ImageFormat format);

/// Bytes of an image at their flash address.
struct ImageSegment {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;

    uint64_t last() const { return address + bytes.size() - 1; }
    bool operator==(const ImageSegment&) const = default;
};

struct Image {
    ImageFormat format = ImageFormat::Raw;  ///< what it was read as, never Auto
    /// Ascending, apart (data that continues other data is one segment), none empty.
    std::vector<ImageSegment> segments;
    /// The start address the file names (a start record, an ELF entry point), moved as its data.
    std::optional<uint64_t> entry;

    /// The bytes of all segments.
    uint64_t size() const;
};

/// An image file that cannot be used as it is. `line` is the line of a text format that is at
/// fault (from 1), 0 for the file as a whole; what() reads "fw.hex line 17: ...".
class TOLVAR_API ImageFileError : public std::runtime_error {
public:
    ImageFileError(std::string file, uint64_t line, std::string problem, bool recognised = false);

    const std::string& file() const { return file_; }
    uint64_t line() const { return line_; }
    const std::string& problem() const { return problem_; }
    /// The format was only recognised by content, and the file turned out not to be in it
    /// after all: read as raw it would be taken.
    bool recognisedOnly() const { return recognised_; }

private:
    std::string file_;
    uint64_t line_;
    std::string problem_;
    bool recognised_;
};

struct ImageReadOptions {
    ImageFormat format = ImageFormat::Auto;
    /// Added to every address of the file; a raw image starts here.
    uint64_t shift = 0;
    /// The flash ends before this address: a file that places data at or past it is refused.
    /// A raw image is not held to it here (the job checks where it ends).
    uint64_t limit = 1ull << 32;
    /// How messages name what ends at `limit` ("the 2 MiB flash").
    std::string limitName = "the flash";
};

/// What `content` looks like: ELF by its magic number; Intel HEX or S-record when every line
/// is a record of the format; raw otherwise, also for a binary that merely starts with ':' or
/// 'S'. A text file that starts as a record but has lines that are not is refused: it is a
/// damaged file of that format far more often than an image to flash as text.
TOLVAR_API ImageFormat recogniseImage(std::span<const uint8_t> content, const std::string& name);

/// Whether a file that starts with `head` (its first 4 bytes, or all of a shorter file) may be
/// anything but raw: when not, recogniseImage says raw whatever follows.
TOLVAR_API bool mayPlaceItsData(std::span<const uint8_t> head);

/// Reads `content`, the whole of the file `name` names in messages. Throws ImageFileError.
TOLVAR_API Image readImage(std::span<const uint8_t> content, const std::string& name,
                           const ImageReadOptions& options = {});

/// Reads the regular file at `path` (UTF-8) and then as readImage; its path names it. Throws
/// ImageFileError, also for a file that is missing, not a regular file, empty or unreadable.
TOLVAR_API Image loadImageFile(const std::string& path, const ImageReadOptions& options = {});

}  // namespace Tolvar::job
