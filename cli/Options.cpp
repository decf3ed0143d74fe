/*
 * Declares shared options with CLI11 as typed text and flags, and later turns that text into
 * checked job settings. Declaring an option attaches no check that rejects a value, so wrong input
 * comes to light in the conversion functions, which throw a Failure worded for the option.
 * chipInput gathers the chip settings through the single-option functions; imageRequest builds on
 * it, then settles the image format, checks the placement and loads the bytes. JobError and
 * ImageFileError raised by the engine calls wrapped here leave as Failure. The path functions
 * stand apart and only convert and check text.
 */
#include "cli/Options.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/ImageFile.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/System.h"
#include "package/History.h"

namespace Tolvar::cli {

void showValues(CLI::Option& option, const std::string& values) {
    // A CLI11 Validator built from a description alone accepts every value, so this changes the
    // help text and rejects nothing.
    option.check(CLI::Validator("{" + values + "}"));
}

void addFormatOption(CLI::App& command, std::string& format, const std::string& help) {
    showValues(*command.add_option("--format", format, help)->type_name("FORMAT"), "auto,raw,ihex,srec,elf");
}

void addTrustOptions(CLI::App& command, std::vector<std::string>& trust, bool& allowUnsigned, const std::string& prefix) {
    // After a prefix ("With --package: ") the sentence goes on in lower case.
    const auto help = [&prefix](std::string text) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        if (!prefix.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return prefix + text;
    };
    // Without allow_extra_args(false) a vector option would go on to swallow the arguments that
    // follow it. Each --trust therefore takes one file, and take_all keeps the files of repeated
    // options instead of refusing the repeat.
    command
        .add_option("--trust", trust,
                    help("Trust this public key file (keygen's .pub, or an Ed25519 public key in PEM) instead of the "
                         "keys in trusted-keys/ of tolvar's configuration folder; more than one may be given"))
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    command.add_flag("--allow-unsigned", allowUnsigned, help("Take a package that carries no signature"));
}

void addDeviceOption(CLI::App& command, std::string& device, const std::string& fallback) {
    command
        .add_option("--device", device,
                    "The hub: its instance, id:TEXT or path:TEXT (a part of its identifier or path), as 'tolvar "
                    "devices' lists them; default: " + fallback)
        ->type_name("SEL");
}

// The result ends up inside the --device help, after "default: ", so it must read as the end of a
// sentence.
std::string defaultHub(job::Access access) {
    return std::string("the only hub of the kind the chip is reached through") +
           (access == job::Access::Changes ? "; with several, one must be named"
                                           : ", or the last of several (a note says which)");
}

// The numeric options bind to strings, not integers, so that forms such as 64K reach parseNumber
// and a bad value gets this tool's message. The help depends on `use`, and chipInput must be given
// the same `use` for help and checks to agree.
void addChipOptions(CLI::App& command, ChipOptions& chip, const ChipUse& use) {
    const bool changes = use.access == job::Access::Changes;
    showValues(*command.add_option("--variant", chip.variant, "Chip variant of the board: 1, 2, 3 or 4" + use.variantNote)
                    ->type_name("N"),
               "1,2,3,4");
    command.add_flag("--4byte", chip.fourByte, "The flash takes 4-byte addresses (parts over 16 MiB)");
    command.add_option("--speed", chip.speed, "I2C speed code, 0 to 255 (default 0); above 0 also raises the hub's clock")
        ->type_name("N");
    if (use.device) addDeviceOption(command, chip.device, defaultHub(use.access));
    command
        .add_option("--flash-size", chip.flashSize,
                    use.flashSizeRequired
                        ? std::string("Size of the board's flash part, such as 1M (required)")
                        : std::string("Size of the flash part, such as 1M; without it the addresses reach 16 MiB "
                                      "(4 GiB with --4byte)") +
                              (changes ? ", and nothing past the first 1 MiB is changed, since a smaller part's "
                                         "addresses would wrap around"
                                       : ""))
        ->type_name("SIZE");
    // Shared by the help of both registers. A command that unprotects nothing still takes them,
    // because chipInput checks them whenever they are given.
    const std::string needed = use.unprotects ? "; needed on these variants to lift the write protection"
                                              : "; not needed here, since nothing is unprotected, but checked as "
                                                "flash checks it";
    command.add_option("--pin-share", chip.pinShare,
                       "Variants 2 and 4: indirect register number of the pin-share register" + needed)
        ->type_name("REG");
    command.add_option("--gpo-value", chip.gpoValue,
                       "Variants 2 and 4: indirect register number of the GPO value register" + needed)
        ->type_name("REG");
}

// The limit is inclusive. With a limit of 0xFFFF, 65535 passes and 64K, which is 65536, is refused
// as too large. Callers rely on this bound when they narrow the result to a smaller type.
uint64_t numberOption(const std::string& option, const std::string& text, uint64_t max) {
    const auto value = parseNumber(text);
    if (!value) {
        throw badInput(option + " '" + text + "' is not a number; write it in decimal or as 0x hex "
                       "(such as 65536 or 0x10000, or 64K)");
    }
    if (*value > max) {
        throw badInput(option + " " + text + " is too large; the most it takes is " + hex(max));
    }
    return *value;
}

int variantOption(const std::string& text, const std::string& command) {
    if (text.empty()) {
        throw badInput(command + " needs --variant 1, 2, 3 or 4: the chip variant of the board");
    }
    // Going through parseNumber means 0x2 is taken as 2, while 02 is refused for its leading zero.
    const auto value = parseNumber(text);
    if (!value || *value < 1 || *value > 4) {
        throw badInput("--variant " + text + " is not a chip variant; use 1, 2, 3 or 4");
    }
    return static_cast<int>(*value);
}

// flashSizeGiven is an output, set before anything can throw. It records whether the size was
// typed, which the returned geometry alone does not tell; later messages and the request depend on
// the difference.
job::Geometry geometryOption(const ChipOptions& chip, bool& flashSizeGiven) {
    flashSizeGiven = !chip.flashSize.empty();
    std::optional<uint64_t> size;
    // The widest limit is passed because only the form of the number is judged here; makeGeometry
    // receives the value together with the address width.
    if (flashSizeGiven) size = numberOption("--flash-size", chip.flashSize, std::numeric_limits<uint64_t>::max());
    try {
        return job::makeGeometry(chip.fourByte, size, chip.flashSize);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

// Tries the two prefixes first and reads the text as an instance number only when neither matches.
// Empty text returns a default selector, leaving the choice of hub to the engine.
job::HubSelector deviceOption(const std::string& text) {
    job::HubSelector selector;
    if (text.empty()) return selector;
    for (const auto& [prefix, kind] : {std::pair{"id:", job::HubSelector::Kind::Id},
                                       std::pair{"path:", job::HubSelector::Kind::Path}}) {
        // rfind from position 0 can match only at the very start, so this is a prefix test that
        // never scans the rest. "id:BENCH-1" leaves "BENCH-1"; "id:" alone leaves nothing and is
        // refused.
        if (text.rfind(prefix, 0) == 0) {
            selector.kind = kind;
            selector.text = text.substr(std::string_view(prefix).size());
            if (selector.text.empty()) {
                throw badInput(std::string("--device ") + prefix + " needs the text to look for, such as --device " +
                               prefix + (kind == job::HubSelector::Kind::Id ? "BENCH-1" : "1-4.2"));
            }
            return selector;
        }
    }
    const auto value = parseNumber(text);
    // The upper bound keeps the cast to 32 bits below from silently naming a different hub:
    // 4294967296 would become instance 0.
    if (!value || *value > std::numeric_limits<uint32_t>::max()) {
        throw badInput("--device '" + text + "' is neither a hub instance nor id:TEXT or path:TEXT; "
                       "'tolvar devices' lists the hubs");
    }
    selector.kind = job::HubSelector::Kind::Instance;
    selector.instance = static_cast<uint32_t>(*value);
    return selector;
}

// Converts the options one at a time, so the first bad one decides the message. The check of the
// registers against the variant comes last because it needs values already converted.
ChipInput chipInput(const ChipOptions& options, const std::string& command, const ChipUse& use) {
    ChipInput input;
    // A variant that is typed is checked even where the command does not need one; otherwise it
    // stays 0, which variantOption can never return.
    if (use.variant || !options.variant.empty()) input.variant = variantOption(options.variant, command);
    if (use.flashSizeRequired && options.flashSize.empty()) {
        throw badInput(command + " needs --flash-size: the size of the board's flash part, such as 1M");
    }
    input.geometry = geometryOption(options, input.flashSizeGiven);
    input.fourByte = input.geometry.fourByte;
    // The limits here and on the two registers below make the casts to int32_t lossless.
    input.speed = static_cast<int32_t>(numberOption("--speed", options.speed, 255));
    if (use.device) input.device = deviceOption(options.device);
    if (!options.pinShare.empty()) input.pinShare = static_cast<int32_t>(numberOption("--pin-share", options.pinShare, 0xFFFF));
    if (!options.gpoValue.empty()) input.gpoValue = static_cast<int32_t>(numberOption("--gpo-value", options.gpoValue, 0xFFFF));
    // The registers go with the variant the same way everywhere; only a command that lifts the
    // protection cannot do without them.
    const bool given = input.pinShare || input.gpoValue;
    // With variant 0 there is nothing to check the registers against, so they pass through
    // unchecked. A command that does not unprotect skips the check when neither register is typed,
    // but giving just one of them is enough to run it.
    if (input.variant != 0 && (use.unprotects || given)) {
        try {
            job::checkProtectionRegisters(input.variant, input.pinShare, input.gpoValue);
        } catch (const job::JobError& error) {
            throw Failure(error);
        }
    }
    return input;
}

// Auto may come back from here; imageRequest replaces it with a definite format before returning.
job::ImageFormat formatOption(const std::string& text) {
    const auto format = job::imageFormatNamed(text);
    if (!format) {
        throw badInput("--format '" + text + "' is not an image format; use auto (recognised by content), raw, ihex, "
                       "srec or elf");
    }
    return *format;
}

// Returns the Failure instead of throwing it, so callers write the throw themselves and the
// compiler sees that their catch block does not fall through.
Failure imageRefusal(const job::ImageFileError& error) {
    return badInput(std::string(error.what()) +
                    (error.recognisedOnly() ? "; if it is an image to flash as it is, give --format raw" : ""));
}

// The limit is always the geometry's size; only its name in messages varies, so that a user who
// typed no --flash-size is told about the address width instead of an option never given.
job::Image readImageFile(std::span<const uint8_t> content, const std::string& name, job::ImageFormat format,
                         uint64_t shift, const job::Geometry& geometry, bool flashSizeGiven) {
    job::ImageReadOptions read;
    read.format = format;
    read.shift = shift;
    read.limit = geometry.flashSize;
    read.limitName = flashSizeGiven ? "the " + byteSize(geometry.flashSize) + " flash (--flash-size)"
                     : geometry.fourByte ? std::string("the 4 GiB that 4-byte addresses reach")
                                         : std::string("the 16 MiB that 3-byte addresses reach");
    try {
        return job::readImage(content, name, read);
    } catch (const job::ImageFileError& error) {
        throw imageRefusal(error);
    }
}

// Works from cheap to costly: options first, then the format, then placement, and last the full
// read and parse. Raw content goes into request.image; the other formats fill request.segments,
// with the original bytes kept in fileBytes. ImageRequest::file() tells the two apart by whether
// segments is empty.
ImageRequest imageRequest(const ImageOptions& options, const std::string& command, const ChipUse& use) {
    ImageRequest result;
    job::FlashRequest& request = result.request;
    const ChipInput chip = chipInput(options.chip, command, use);
    request.variant = chip.variant;
    request.fourByte = chip.fourByte;
    request.speed = chip.speed;
    request.device = chip.device;
    request.pinShare = chip.pinShare;
    request.gpoValue = chip.gpoValue;
    // The geometry carries a size even when none was typed, so it is copied only if the user gave
    // one; otherwise the request would present a default as the user's word.
    if (chip.flashSizeGiven) request.flashSize = chip.geometry.flashSize;
    // No useful bound is known for a single option here; whether the offset suits the flash is
    // decided by checkPlacement below.
    request.offset = numberOption("--offset", options.offset, UINT64_MAX);
    if (!options.modeMark.empty()) request.modeMark = numberOption("--mode-mark", options.modeMark, UINT64_MAX);
    // Empty means not typed, which leaves the request's own default number of attempts in place.
    if (!options.retries.empty()) {
        request.attempts = static_cast<uint32_t>(numberOption("--retries", options.retries, 1000));
    }
    request.protect = options.protect;
    request.thorough = options.thorough;
    request.skipMatching = options.skipMatching;
    request.imageName = options.image;
    job::ImageFormat format = formatOption(options.format);
    const ImageFile file(options.image, "image");
    // A file that may be other than raw is read whole to tell; a raw one's placement is checked
    // before it is read, so that a misplaced large image costs nothing.
    std::vector<uint8_t> content;
    // The first four bytes are enough to rule out formats that place their own data, which spares
    // a large raw image the early full read. A format named explicitly skips recognition
    // altogether.
    if (format == job::ImageFormat::Auto && job::mayPlaceItsData(file.head(4))) {
        content = file.read();
        try {
            format = job::recogniseImage(content, options.image);
        } catch (const job::ImageFileError& error) {
            throw imageRefusal(error);
        }
    }
    // Still undecided here means the head ruled the other formats out, so the file is flashed as
    // it is.
    if (format == job::ImageFormat::Auto) format = job::ImageFormat::Raw;
    result.format = format;
    try {
        if (request.modeMark) job::checkModeMarkPlacement(*request.modeMark, chip.geometry);
        // The offset of an image that places its data itself moves it by whole banks.
        job::checkPlacement(options.image, format == job::ImageFormat::Raw ? file.size() : 1, request.offset,
                            chip.geometry, chip.flashSizeGiven);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
    // Content is already filled when recognition had to read the file, so the same bytes that were
    // recognised are the ones parsed.
    if (content.empty()) content = file.read();
    if (format == job::ImageFormat::Raw) {
        request.image = std::move(content);
        return result;
    }
    // For these formats the offset is applied as a shift while reading, so the segments come back
    // already moved.
    job::Image image = readImageFile(content, options.image, format, request.offset, chip.geometry, chip.flashSizeGiven);
    request.segments = std::move(image.segments);
    // Moved only after readImageFile has finished, since that call views content through a span.
    result.fileBytes = std::move(content);
    return result;
}

// Two refusals with different remedies: text that is not UTF-8 calls for a rename, while valid
// text outside the ANSI code page calls for a copy elsewhere.
std::wstring widePath(const std::string& path) {
    const auto wide = sys::widePath(path);
    if (!wide) throw badInput("the path '" + path + "' is not valid UTF-8 text; rename the file");
    if (!sys::hubLibraryTakes(*wide)) {
        throw badInput("the hub library takes the path '" + path + "' in this system's ANSI code page, which " +
                       "lacks some of its characters; copy the file to a path in plain letters");
    }
    return *wide;
}

std::wstring hubLibraryPath(const std::string& path) {
    if (path.empty()) throw badInput("--hub-library needs the path of the hub library file");
    const auto file = sys::filePath(path);
    if (!file) throw badInput("the path '" + path + "' is not valid UTF-8 text; rename the file");
    // The user named this file: a relative name means the one in the working directory.
    std::error_code error;
    // The error_code overload is used so that a failure becomes a bad-input message here instead
    // of a filesystem_error thrown past it.
    const std::filesystem::path full = std::filesystem::absolute(*file, error);
    if (error) {
        throw badInput("cannot tell the full path of the hub library '" + path + "': " + error.message());
    }
    // u8string gives char8_t text, a distinct type from std::string's char, so the bytes are
    // copied across unchanged before widening.
    const std::u8string text = full.u8string();
    const auto wide = sys::widePath(std::string(text.begin(), text.end()));
    if (!wide) throw badInput("the path '" + path + "' is not valid UTF-8 text; rename the file");
    return *wide;
}

// `what` is placed in the middle of the message, so it should be a noun phrase naming the file's
// role.
std::filesystem::path pathOption(const std::string& text, const std::string& what) {
    if (auto path = sys::filePath(text)) return *path;
    throw badInput("the path of " + what + " '" + text + "' is not valid UTF-8 text; rename it");
}

std::filesystem::path historyFile(const std::string& log) {
    // An empty --log counts as not given and selects the default history file.
    if (log.empty()) return package::history::defaultLog();
    if (auto path = sys::filePath(log)) return *path;
    throw badInput("the path of --log '" + log + "' is not valid UTF-8 text; rename it");
}

}  // namespace Tolvar::cli
