#include <filesystem>
#include <limits>
#include <system_error>

#include "cli/Commands.h"
#include "cli/ImageFile.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/System.h"

namespace Tolvar::cli {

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
    const auto value = parseNumber(text);
    if (!value || *value < 1 || *value > 4) {
        throw badInput("--variant " + text + " is not a chip variant; use 1, 2, 3 or 4");
    }
    return static_cast<int>(*value);
}

job::Geometry geometryOption(const ChipOptions& chip, bool& flashSizeGiven) {
    flashSizeGiven = !chip.flashSize.empty();
    std::optional<uint64_t> size;
    if (flashSizeGiven) size = numberOption("--flash-size", chip.flashSize, std::numeric_limits<uint64_t>::max());
    try {
        return job::makeGeometry(chip.fourByte, size, chip.flashSize);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

job::HubSelector deviceOption(const std::string& text) {
    job::HubSelector selector;
    if (text.empty()) return selector;
    for (const auto& [prefix, kind] : {std::pair{"id:", job::HubSelector::Kind::Id},
                                       std::pair{"path:", job::HubSelector::Kind::Path}}) {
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
    if (!value || *value > std::numeric_limits<uint32_t>::max()) {
        throw badInput("--device '" + text + "' is neither a hub instance nor id:TEXT or path:TEXT; "
                       "'tolvar devices' lists the hubs");
    }
    selector.kind = job::HubSelector::Kind::Instance;
    selector.instance = static_cast<uint32_t>(*value);
    return selector;
}

void protectionOptions(int variant, const std::string& pinShare, const std::string& gpoValue,
                       std::optional<int32_t>& pinShareValue, std::optional<int32_t>& gpoValueValue) {
    if (!pinShare.empty()) pinShareValue = static_cast<int32_t>(numberOption("--pin-share", pinShare, 0xFFFF));
    if (!gpoValue.empty()) gpoValueValue = static_cast<int32_t>(numberOption("--gpo-value", gpoValue, 0xFFFF));
    try {
        job::checkProtectionRegisters(variant, pinShareValue, gpoValueValue);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
}

ChipInput chipInput(const ChipOptions& options, const std::string& command, bool needsVariant) {
    ChipInput input;
    if (needsVariant || !options.variant.empty()) input.variant = variantOption(options.variant, command);
    input.geometry = geometryOption(options, input.flashSizeGiven);
    input.fourByte = input.geometry.fourByte;
    input.speed = static_cast<int32_t>(numberOption("--speed", options.speed, 255));
    input.device = deviceOption(options.device);
    return input;
}

job::ImageFormat formatOption(const std::string& text) {
    const auto format = job::imageFormatNamed(text);
    if (!format) {
        throw badInput("--format '" + text + "' is not an image format; use auto (recognised by content), raw, ihex, "
                       "srec or elf");
    }
    return *format;
}

Failure imageRefusal(const job::ImageFileError& error) {
    return badInput(std::string(error.what()) +
                    (error.recognisedOnly() ? "; if it is an image to flash as it is, give --format raw" : ""));
}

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

ImageRequest imageRequest(const ImageOptions& options, const std::string& command) {
    ImageRequest result;
    job::FlashRequest& request = result.request;
    const ChipInput chip = chipInput(options.chip, command, true);
    request.variant = chip.variant;
    request.fourByte = chip.fourByte;
    request.speed = chip.speed;
    request.device = chip.device;
    if (chip.flashSizeGiven) request.flashSize = chip.geometry.flashSize;
    request.offset = numberOption("--offset", options.offset, UINT64_MAX);
    if (!options.modeMark.empty()) request.modeMark = numberOption("--mode-mark", options.modeMark, UINT64_MAX);
    if (command == "flash") {
        protectionOptions(chip.variant, options.pinShare, options.gpoValue, request.pinShare, request.gpoValue);
        if (!options.retries.empty()) {
            request.attempts = static_cast<uint32_t>(numberOption("--retries", options.retries, 1000));
        }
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
    if (format == job::ImageFormat::Auto && job::mayPlaceItsData(file.head(4))) {
        content = file.read();
        try {
            format = job::recogniseImage(content, options.image);
        } catch (const job::ImageFileError& error) {
            throw imageRefusal(error);
        }
    }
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
    if (content.empty()) content = file.read();
    if (format == job::ImageFormat::Raw) {
        request.image = std::move(content);
        return result;
    }
    job::Image image = readImageFile(content, options.image, format, request.offset, chip.geometry, chip.flashSizeGiven);
    request.segments = std::move(image.segments);
    result.fileBytes = std::move(content);
    return result;
}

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
    const std::filesystem::path full = std::filesystem::absolute(*file, error);
    if (error) {
        throw badInput("cannot tell the full path of the hub library '" + path + "': " + error.message());
    }
    const std::u8string text = full.u8string();
    const auto wide = sys::widePath(std::string(text.begin(), text.end()));
    if (!wide) throw badInput("the path '" + path + "' is not valid UTF-8 text; rename the file");
    return *wide;
}

}  // namespace Tolvar::cli
