#pragma once

// The options the tool's commands share, as typed, and their checking: each check throws a
// bad-input Failure that names the option and says what it takes. The chip options are one set,
// declared and checked the same way by every command that talks to the chip.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/Failure.h"
#include "job/Hubs.h"
#include "job/Image.h"
#include "job/Layout.h"
#include "job/Request.h"

namespace CLI {
class App;
class Option;
}

namespace Tolvar::cli {

/// The options of the chip behind the hub, as typed.
struct ChipOptions {
    std::string variant;
    bool fourByte = false;
    std::string speed = "0";
    std::string device;     // empty: the default hub of the command
    std::string flashSize;  // empty: the whole address space
    std::string pinShare;   // variants 2 and 4
    std::string gpoValue;   // variants 2 and 4
};

/// What a command does with the chip: how its help words the chip options, and what its checks
/// require.
struct ChipUse {
    explicit ChipUse(job::Access access, bool unprotects = false) : access(access), unprotects(unprotects) {}

    /// A command that changes the chip needs the only selectable hub unless --device names one;
    /// one that only reads takes the last of several.
    job::Access access;
    /// Needs --variant (reset does only with --all).
    bool variant = true;
    /// Lifts the write protection, which on variants 2 and 4 needs --pin-share and --gpo-value.
    bool unprotects;
    /// Offers --device: every command but package create, which needs no hub.
    bool device = true;
    /// --flash-size is required (a package says the size of its board's part).
    bool flashSizeRequired = false;
    /// Added to --variant's help: when the command needs it.
    std::string variantNote;
};

/// Shows in the help of `option` the values it takes ("N:{1,2,3,4}"), which the completion
/// offers; the command checks them itself, with a message that says more.
void showValues(CLI::Option& option, const std::string& values);
/// Declares --format, how an image file is read.
void addFormatOption(CLI::App& command, std::string& format, const std::string& help);
/// Declares --trust FILE... and --allow-unsigned, the trust a package is checked with;
/// `prefix` goes before their help ("With --package: ").
void addTrustOptions(CLI::App& command, std::vector<std::string>& trust, bool& allowUnsigned,
                     const std::string& prefix = "");
/// Declares --device; `fallback` says which hub the command takes without it.
void addDeviceOption(CLI::App& command, std::string& device, const std::string& fallback);
/// The hub a command that talks to the chip or the PD device takes without --device.
std::string defaultHub(job::Access access);

/// Declares the chip options on `command`, as `use` says.
void addChipOptions(CLI::App& command, ChipOptions& chip, const ChipUse& use);

/// The options of flash and verify, as typed.
struct ImageOptions {
    ChipOptions chip;
    std::string image;
    std::string format = "auto";  // auto, raw, ihex, srec or elf
    std::string offset = "0";
    std::string modeMark;  // empty: none
    bool protect = false;   // flash only
    bool dryRun = false;    // flash only
    bool thorough = false;  // prove every bank also over ranges that split its pages
    bool skipMatching = false;  // flash only
    std::string retries;        // flash only; empty: the engine's default
};

/// A number as parseNumber reads it, at most `max`.
uint64_t numberOption(const std::string& option, const std::string& text, uint64_t max);
/// The chip variant, 1 to 4; `command` names what needs it.
int variantOption(const std::string& text, const std::string& command);
/// The flash geometry: --4byte and --flash-size.
job::Geometry geometryOption(const ChipOptions& chip, bool& flashSizeGiven);
/// --device: a hub instance, "id:TEXT" (part of the hub's identifier) or "path:TEXT".
job::HubSelector deviceOption(const std::string& text);

/// The chip settings, every option checked.
struct ChipInput {
    int variant = 0;  ///< 0: not given, where the command does without
    bool fourByte = false;
    int32_t speed = 0;
    job::HubSelector device;
    job::Geometry geometry;
    bool flashSizeGiven = false;
    std::optional<int32_t> pinShare;
    std::optional<int32_t> gpoValue;
};
/// Checks the chip options of `command` as `use` says; --pin-share and --gpo-value are checked
/// against the variant wherever they are given, and required where the command lifts the write
/// protection.
ChipInput chipInput(const ChipOptions& options, const std::string& command, const ChipUse& use);

/// The request of a flash or verify command, with the image read and every option checked, and
/// what was read.
struct ImageRequest {
    job::FlashRequest request;
    job::ImageFormat format = job::ImageFormat::Raw;  ///< as read, never Auto
    /// The file's own bytes, for a format that places its data itself (a raw image's are the
    /// request's image).
    std::vector<uint8_t> fileBytes;
    std::span<const uint8_t> file() const { return request.segments.empty() ? request.image : fileBytes; }
};
ImageRequest imageRequest(const ImageOptions& options, const std::string& command, const ChipUse& use);
/// --format as typed.
job::ImageFormat formatOption(const std::string& text);
/// An image file that does not read, as bad input; one whose format was only recognised says
/// how to flash it as it is.
Failure imageRefusal(const job::ImageFileError& error);
/// Reads an image file's bytes that are not raw: a bad file is bad input, named by its line.
job::Image readImageFile(std::span<const uint8_t> content, const std::string& name, job::ImageFormat format,
                         uint64_t shift, const job::Geometry& geometry, bool flashSizeGiven);

/// A UTF-8 path as the wide text the PD operations take; refused when the hub library could
/// not be handed it whole.
std::wstring widePath(const std::string& path);
/// The file of --hub-library as the full path the conductor takes: one typed relative to the
/// working directory is made full against it.
std::wstring hubLibraryPath(const std::string& path);
/// A path from the command line as the file system takes it; `what` names it when it is not
/// valid text.
std::filesystem::path pathOption(const std::string& text, const std::string& what);
/// The history file of --log, or the user's.
std::filesystem::path historyFile(const std::string& log);

}  // namespace Tolvar::cli
