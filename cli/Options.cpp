#include <filesystem>
#include <limits>
#include <system_error>

#include "cli/Commands.h"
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

Geometry geometryOption(const ChipOptions& chip, bool& flashSizeGiven) {
    Geometry geometry;
    geometry.fourByte = chip.fourByte;
    const uint64_t space = Geometry::addressSpace(chip.fourByte);
    flashSizeGiven = !chip.flashSize.empty();
    if (!flashSizeGiven) {
        geometry.flashSize = space;
        return geometry;
    }
    geometry.flashSize = numberOption("--flash-size", chip.flashSize, std::numeric_limits<uint64_t>::max());
    if (geometry.flashSize == 0 || geometry.flashSize % kBankSize != 0) {
        throw badInput("--flash-size " + chip.flashSize + " is not a whole number of 64 KiB banks; "
                       "give the size of the flash part, such as 1M or 0x100000");
    }
    if (geometry.flashSize > space) {
        throw badInput("--flash-size " + chip.flashSize + " is larger than the " +
                       (chip.fourByte ? std::string("4 GiB that 4-byte")
                                      : std::string("16 MiB that 3-byte")) +
                       " addresses reach" + (chip.fourByte ? "" : "; add --4byte"));
    }
    return geometry;
}

std::optional<uint32_t> deviceOption(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return static_cast<uint32_t>(numberOption("--device", text, std::numeric_limits<uint32_t>::max()));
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
