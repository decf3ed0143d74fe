#pragma once

// The commands of the tool, each run with options as the user typed them. A command checks all
// of its input before it touches a device, fills in the JSON document as it goes, and ends by
// returning normally (done and proven) or by throwing a Failure.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/Failure.h"
#include "job/Layout.h"
#include "job/Hubs.h"
#include "job/Request.h"
#include "package/PdGuard.h"

namespace Tolvar::cli {

class Session;

/// Options shared by the commands that talk to the chip, as typed.
struct ChipOptions {
    std::string variant;
    bool fourByte = false;
    std::string speed = "0";
    std::string device;     // empty: the hub the library selects
    std::string flashSize;  // empty: the whole address space
};

struct ImageOptions {
    ChipOptions chip;
    std::string image;
    std::string format = "auto";  // auto, raw, ihex, srec or elf
    std::string offset = "0";
    std::string modeMark;   // empty: none
    std::string pinShare;   // flash only
    std::string gpoValue;   // flash only
    bool protect = false;   // flash only
    bool dryRun = false;    // flash only
    bool thorough = false;  // prove every bank also over ranges that split its pages
    bool skipMatching = false;  // flash only
    std::string retries;        // flash only; empty: the engine's default
};

struct CrcOptions {
    ChipOptions chip;
    std::string start;
    std::string end;
    std::string expect;
};

struct EraseOptions {
    ChipOptions chip;
    std::vector<std::string> banks;
    std::string pinShare;
    std::string gpoValue;
};

struct ResetOptions {
    ChipOptions chip;
    bool all = false;
};

struct PdOptions {
    std::string device;
    std::string file;  // update: the firmware; version: empty for the device's own version
    std::string gpio;  // update: empty for none
    bool allowOlder = false;      // update: install a file older than what the device runs
    bool allowReinstall = false;  // update: flash the version the device runs again
};

void runDevices(Console& console);
void runFlash(Console& console, const ImageOptions& options);
void runVerify(Console& console, const ImageOptions& options);
void runCrc(Console& console, const CrcOptions& options);
void runErase(Console& console, const EraseOptions& options);
void runReset(Console& console, const ResetOptions& options);
void runPdUpdate(Console& console, const PdOptions& options);
void runPdVersion(Console& console, const PdOptions& options);

// --- Checking what was typed (each throws a bad-input Failure naming the option) ---------------

/// A number as parseNumber reads it, at most `max`.
uint64_t numberOption(const std::string& option, const std::string& text, uint64_t max);
/// The chip variant, 1 to 4; `command` names what needs it.
int variantOption(const std::string& text, const std::string& command);
/// The flash geometry: --4byte and --flash-size.
job::Geometry geometryOption(const ChipOptions& chip, bool& flashSizeGiven);
/// --device: a hub instance, "id:TEXT" (part of the hub's identifier) or "path:TEXT".
job::HubSelector deviceOption(const std::string& text);
/// --pin-share and --gpo-value as numbers, checked against the variant.
void protectionOptions(int variant, const std::string& pinShare, const std::string& gpoValue,
                       std::optional<int32_t>& pinShareValue, std::optional<int32_t>& gpoValueValue);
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
ImageRequest imageRequest(const ImageOptions& options, const std::string& command);
/// --format as typed.
job::ImageFormat formatOption(const std::string& text);
/// An image file that does not read, as bad input; one whose format was only recognised says
/// how to flash it as it is.
Failure imageRefusal(const job::ImageFileError& error);
/// Reads an image file's bytes that are not raw: a bad file is bad input, named by its line.
job::Image readImageFile(std::span<const uint8_t> content, const std::string& name, job::ImageFormat format,
                         uint64_t shift, const job::Geometry& geometry, bool flashSizeGiven);

/// The chip settings of the commands that talk to the chip without an image.
struct ChipInput {
    int variant = 0;
    bool fourByte = false;
    int32_t speed = 0;
    job::HubSelector device;
    job::Geometry geometry;
    bool flashSizeGiven = false;
};
ChipInput chipInput(const ChipOptions& options, const std::string& command, bool needsVariant);
/// A UTF-8 path as the wide text the PD operations take; refused when the hub library could
/// not be handed it whole.
std::wstring widePath(const std::string& path);
/// The file of --hub-library as the full path the conductor takes: one typed relative to the
/// working directory is made full against it.
std::wstring hubLibraryPath(const std::string& path);

/// The version of the PD firmware file `file` (as wide text; `fileName` as typed), or of the
/// running PD firmware when `file` is null, through the selected hub. Throws a Failure: bad
/// input for a file the hub library cannot read, no device or device fault otherwise.
uint16_t readPdVersion(Session& session, const std::wstring* file, const std::string& fileName);

/// What a PD update would do: the versions of the file and of the device, and the decision.
struct PdPlan {
    uint16_t fileVersion = 0;
    uint16_t before = 0;
    package::PdDecision decision;
};
/// Reads both versions and decides; an older file without `allowOlder` is refused (bad input).
PdPlan planPdUpdate(Console& console, Session& session, const std::wstring& path, const std::string& name,
                    bool allowOlder, bool allowReinstall);
/// Updates the PD firmware from `path` as `plan` decided, and proves it by the version the
/// device then reports; returns that version.
uint16_t updatePd(Console& console, Session& session, const job::HubRecord& hub, const std::wstring& path,
                  const std::string& name, int32_t gpio, const PdPlan& plan);

}  // namespace Tolvar::cli
