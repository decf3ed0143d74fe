// A firmware package as the tool's commands take it.

#include "cli/PackageInput.h"

#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/Session.h"
#include "package/Error.h"
#include "package/Files.h"
#include "package/Paths.h"

namespace Tolvar::cli {

namespace {

// Shortened for reading only: a 64-digit sum shows its first 16 digits and an ellipsis, while
// packageJson gives the sum in full.
std::string shortSha(const std::string& sha256) { return sha256.substr(0, 16) + "..."; }

std::string flashText(const package::ChipSettings& chip) {
    return byteSize(chip.flashSize) + " flash, " + std::to_string(chip.addressBytes) + "-byte addresses";
}

/// The manifest's format; auto when it names none.
job::ImageFormat manifestFormat(const package::ImageEntry& image) {
    // The lookup's result is dereferenced without a test, so a manifest that reaches this point
    // must name a known format or none.
    return image.format.empty() ? job::ImageFormat::Auto : *job::imageFormatNamed(image.format);
}

/// How a raw image of `size` bytes, or the segments of another, lie in the flash.
std::string placementLine(uint64_t offset, uint64_t size, const PackageImage& image) {
    // Ranges include their last byte, hence the - 1 here and the + 1 in the sum below. A raw image
    // has no segments and becomes one range: 0x20000 bytes at 0x10000 run from 0x10000 to 0x2FFFF.
    // This needs a size of at least 1.
    std::vector<job::AddressRange> ranges;
    if (image.segments.empty()) ranges.push_back({offset, offset + size - 1});
    for (const job::ImageSegment& s : image.segments) ranges.push_back({s.address, s.last()});
    uint64_t bytes = 0;
    std::string where;
    for (size_t i = 0; i < ranges.size(); ++i) {
        bytes += ranges[i].last - ranges[i].first + 1;
        // Only the first four ranges are spelled out, but the byte count takes in all of them: six
        // segments show four ranges " and 2 more".
        if (i < 4) where += (i ? ", " : "") + rangeText(ranges[i].first, ranges[i].last);
    }
    if (ranges.size() > 4) where += " and " + std::to_string(ranges.size() - 4) + " more";
    // Banks are 64 KiB, so shifting an address right by 16 gives its bank: 0x10000 to 0x2FFFF is
    // banks 1 to 2. The first and last ranges stand for the lowest and highest, which holds only
    // while the segments are in address order.
    return byteSize(bytes) + (ranges.size() > 1 ? " in " + std::to_string(ranges.size()) + " segments " : " at ") +
           where + " (banks " + std::to_string(ranges.front().first >> 16) + " to " +
           std::to_string(ranges.back().last >> 16) + ")";
}

std::string patterns(const package::Manifest& m) {
    std::string text;
    for (const std::string& p : m.match) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

// Builds the text from the package alone, with no hub asked. The image is read again through
// packageImage, which can throw; a package that came from loadPackage has passed that same reading
// once.
std::vector<std::string> describePackage(const package::Package& package) {
    const package::Manifest& m = package.manifest;
    std::vector<std::string> lines;
    lines.push_back("Package " + m.name + " " + m.version + (m.description.empty() ? "" : ": " + m.description));
    lines.push_back(package.signature.signedByTrustedKey
                        ? "  signed by key " + package.signature.keyId + " (" + package.signature.keyFile + ")"
                        : "  NOT signed (taken so with --allow-unsigned)");
    std::string patterns;
    for (const std::string& pattern : m.match) patterns += (patterns.empty() ? "" : ", ") + pattern;
    lines.push_back("  for hubs whose identifier matches " + patterns);
    std::string chip = "  chip: variant " + std::to_string(m.chip.variant) + ", " + flashText(m.chip) +
                       ", I2C speed " + std::to_string(m.chip.speed);
    // The test is whether the manifest gives a register, not what it holds, so a value of 0 is
    // still shown.
    if (m.chip.pinShare) chip += ", pin-share register " + hex(*m.chip.pinShare, 4);
    if (m.chip.gpoValue) chip += ", GPO value register " + hex(*m.chip.gpoValue, 4);
    lines.push_back(chip);
    const PackageImage image = packageImage(package, {});
    const std::string kind =
        image.format == job::ImageFormat::Raw ? "" : " (" + std::string(job::imageFormatTitle(image.format)) + ")";
    lines.push_back("  image " + m.image.file + kind + ": " + placementLine(m.image.offset, package.image.size(), image) +
                    ", SHA-256 " + shortSha(m.image.sha256) + " proven");
    lines.push_back(m.image.thorough.value_or(false)
                        ? "  every bank proven by its CRC and also over ranges that split its pages (\"proof\": "
                          "\"thorough\")"
                        : "  every bank proven by its CRC (the default proof)");
    std::string after = "  then: ";
    // The mode mark brings its own trailing comma, so the line reads properly with or without it.
    if (m.image.modeMark) after += "mode mark 0xAA 0x55 at " + address(*m.image.modeMark) + ", ";
    after += std::string(m.image.protect ? "software write protection on" : "write protection left off") +
             ", chip reset";
    lines.push_back(after);
    if (m.pd) {
        lines.push_back("  then the PD firmware " + m.pd->file + ": version " + hex(m.pd->version, 4) +
                        (m.pd->gpio ? ", GPIO " + std::to_string(*m.pd->gpio) + " held low" : std::string()) +
                        ", SHA-256 " + shortSha(m.pd->sha256) + " proven; skipped where the device runs " +
                        hex(m.pd->version, 4) + " already, refused where it runs a newer one");
    } else {
        lines.push_back("  no PD firmware");
    }
    return lines;
}

package::TrustOptions trustOptions(const std::vector<std::string>& keyFiles, bool allowUnsigned) {
    package::TrustOptions trust;
    for (const std::string& file : keyFiles) trust.keyFiles.push_back(pathOption(file, "the key"));
    trust.allowUnsigned = allowUnsigned;
    return trust;
}

package::Package loadPackage(const std::string& folder, const package::TrustOptions& trust) {
    package::Package loaded;
    // Only package errors are reworded here, so that the user sees which folder was refused; any
    // other exception passes through unchanged.
    try {
        loaded = package::load(pathOption(folder, "the package folder"), trust);
    } catch (const package::Error& e) {
        throw badInput("package '" + folder + "' refused: " + e.what());
    }
    // Called for its checks, with the result dropped: an image that cannot be read in its format,
    // or does not fit the flash, refuses the package here and not halfway through a command. It
    // stays outside the try because its errors already carry the folder.
    packageImage(loaded, folder);
    return loaded;
}

// Settles the image's format and, for one that is not raw, its segments. A raw image comes back
// with none, which placementLine and packageRequest take to mean the file's bytes at the
// manifest's offset. An empty folder leaves the "refused" prefix off the errors.
PackageImage packageImage(const package::Package& package, const std::string& folder) {
    const package::Manifest& m = package.manifest;
    const std::string refused = folder.empty() ? "" : "package '" + folder + "' refused: ";
    PackageImage image;
    image.format = manifestFormat(m.image);
    if (image.format == job::ImageFormat::Auto) {
        try {
            image.format = job::recogniseImage(package.image, m.image.file);
        } catch (const job::ImageFileError& e) {
            throw badInput(refused + e.what() + "; if it is an image to flash as it is, give 'image.format' \"raw\"");
        }
    }
    // The bytes from the offset to the end of the flash: 1 MiB with offset 0x10000 leaves 0xF0000,
    // and an image of exactly that size still fits. The offset must not exceed the flash size, or
    // the subtraction wraps.
    const uint64_t room = m.chip.flashSize - m.image.offset;
    if (image.format == job::ImageFormat::Raw) {
        if (package.image.size() > room) {
            throw badInput(refused + "'image.file' '" + m.image.file + "' (" + std::to_string(package.image.size()) +
                           " bytes) at " + address(m.image.offset) + " ends beyond the " + byteSize(m.chip.flashSize) +
                           " flash ('chip.flash_size')");
        }
        return image;
    }
    job::ImageReadOptions read;
    read.format = image.format;
    // These formats carry their own addresses, so the offset moves them instead of placing the
    // file: data at 0x1000 with offset 0x10000 lands at 0x11000.
    read.shift = m.image.offset;
    read.limit = m.chip.flashSize;
    read.limitName = "the " + byteSize(m.chip.flashSize) + " flash ('chip.flash_size')";
    try {
        image.segments = job::readImage(package.image, m.image.file, read).segments;
    } catch (const job::ImageFileError& e) {
        throw badInput(refused + e.what());
    }
    return image;
}

// The image must be what packageImage returned for this same package. It is taken by value so that
// its segments can be moved into the request.
job::FlashRequest packageRequest(const package::Package& pkg, const std::string& folder, PackageImage image) {
    const package::Manifest& m = pkg.manifest;
    job::FlashRequest request;
    // The request gets either the file's bytes or the segments, not both.
    if (image.segments.empty()) request.image = pkg.image;
    request.segments = std::move(image.segments);
    request.imageName = folder + "/" + m.image.file;
    request.offset = m.image.offset;
    request.variant = m.chip.variant;
    request.fourByte = m.chip.fourByte();
    request.flashSize = m.chip.flashSize;
    // Set only when the manifest gives them; otherwise the request keeps the values it was
    // constructed with.
    if (m.chip.pinShare) request.pinShare = *m.chip.pinShare;
    if (m.chip.gpoValue) request.gpoValue = *m.chip.gpoValue;
    request.speed = m.chip.speed;
    request.modeMark = m.image.modeMark;
    request.protect = m.image.protect;
    request.thorough = m.image.thorough.value_or(false);
    return request;
}

nlohmann::json packageJson(const package::Package& package) {
    const package::Manifest& m = package.manifest;
    nlohmann::json chip = {{"variant", m.chip.variant}, {"flash_size", m.chip.flashSize},
                           {"address_bytes", m.chip.addressBytes}, {"speed", m.chip.speed}};
    if (m.chip.pinShare) chip["pin_share"] = *m.chip.pinShare;
    if (m.chip.gpoValue) chip["gpo_value"] = *m.chip.gpoValue;
    nlohmann::json image = {{"file", m.image.file}, {"sha256", m.image.sha256}, {"size", package.image.size()},
                            {"offset", m.image.offset}, {"protect", m.image.protect},
                            {"proof", m.image.thorough.value_or(false) ? "thorough" : "default"}};
    // The format as settled by packageImage, so a manifest that names none still reports the one
    // recognised.
    image["format"] = std::string(job::imageFormatName(packageImage(package, {}).format));
    // An absent mode mark is written as null, unlike the two chip registers above, whose keys are
    // left out.
    image["mode_mark"] = m.image.modeMark ? nlohmann::json(*m.image.modeMark) : nlohmann::json(nullptr);
    nlohmann::json doc = {{"folder", package::toUtf8(package.folder)}, {"name", m.name}, {"version", m.version},
                          {"description", m.description}, {"match", m.match}, {"chip", chip}, {"image", image},
                          {"signed", package.signature.signedByTrustedKey}};
    if (package.signature.signedByTrustedKey) {
        doc["key_id"] = package.signature.keyId;
        doc["key_file"] = package.signature.keyFile;
    }
    // Null first, so the key is present in packages without PD firmware too.
    doc["pd"] = nullptr;
    if (m.pd) {
        doc["pd"] = {{"file", m.pd->file}, {"sha256", m.pd->sha256}, {"version", m.pd->version},
                     {"gpio", m.pd->gpio ? nlohmann::json(*m.pd->gpio) : nlohmann::json(nullptr)}};
    }
    return doc;
}

// Picks the one hub to work on: the hub the user selected, if the package is for it, or else the
// single attached hub that matches.
job::HubRecord packageHub(Session& session, const package::Package& pkg, const job::HubSelector& selector) {
    const std::vector<job::HubRecord> hubs = session.listHubs();
    const package::Manifest& m = pkg.manifest;
    if (selector.kind != job::HubSelector::Kind::Default) {
        job::HubRecord hub;
        try {
            hub = job::chooseHub(hubs, selector, job::Access::Changes).hub;
        } catch (const job::JobError& error) {
            throw Failure(error);
        }
        // Selecting a hub does not override the manifest: its identifier must still match one of
        // the patterns.
        if (!pkg.matches(hub.hwId)) {
            throw badInput("hub " + std::to_string(hub.instance) + " (" + job::printable(hub.hwId) + ") is not one " +
                           "package " + m.name + " is for: its identifier matches none of " + patterns(m));
        }
        return hub;
    }
    std::vector<job::HubRecord> candidates;
    for (const job::HubRecord& hub : hubs) {
        // Hubs that cannot be selected are passed over even when they match, so they neither count
        // as candidates nor make the choice ambiguous.
        if (hub.selectable() && pkg.matches(hub.hwId)) candidates.push_back(hub);
    }
    if (candidates.empty()) {
        throw badInput("no hub attached is one package " + m.name + " is for (" + patterns(m) +
                       "); 'tolvar devices' lists the hubs");
    }
    // With two matching hubs there is no telling which board is meant, so none is picked; the
    // message lists each instance number and identifier for use with --device.
    if (candidates.size() > 1) {
        std::string list;
        for (const job::HubRecord& hub : candidates) {
            list += (list.empty() ? "" : "; ") + std::to_string(hub.instance) + " (" + job::printable(hub.hwId) + ")";
        }
        throw badInput(std::to_string(candidates.size()) + " hubs attached are ones package " + m.name +
                       " is for: choose the board with --device; the candidates: " + list);
    }
    return candidates.front();
}

}  // namespace Tolvar::cli
