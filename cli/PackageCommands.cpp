// tolvar package create, keygen, sign and check: making, signing and checking firmware
// packages. None of them changes a device.

#include "cli/PackageCommands.h"

#include <limits>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/ImageFile.h"
#include "cli/Numbers.h"
#include "cli/Session.h"
#include "cli/System.h"
#include "package/Digest.h"
#include "package/Error.h"
#include "package/Files.h"
#include "package/KeyFiles.h"
#include "package/Package.h"
#include "package/Paths.h"

namespace Tolvar::cli {

namespace {

std::filesystem::path pathOption(const std::string& text, const std::string& what) {
    if (auto path = sys::filePath(text)) return *path;
    throw badInput("the path of " + what + " '" + text + "' is not valid UTF-8 text; rename it");
}

std::string shortSha(const std::string& sha256) { return sha256.substr(0, 16) + "..."; }

std::string flashText(const package::ChipSettings& chip) {
    return byteSize(chip.flashSize) + " flash, " + std::to_string(chip.addressBytes) + "-byte addresses";
}

/// The manifest's format; auto when it names none.
job::ImageFormat manifestFormat(const package::ImageEntry& image) {
    return image.format.empty() ? job::ImageFormat::Auto : *job::imageFormatNamed(image.format);
}

/// How a raw image of `size` bytes, or the segments of another, lie in the flash.
std::string placementLine(uint64_t offset, uint64_t size, const PackageImage& image) {
    std::vector<job::AddressRange> ranges;
    if (image.segments.empty()) ranges.push_back({offset, offset + size - 1});
    for (const job::ImageSegment& s : image.segments) ranges.push_back({s.address, s.last()});
    uint64_t bytes = 0;
    std::string where;
    for (size_t i = 0; i < ranges.size(); ++i) {
        bytes += ranges[i].last - ranges[i].first + 1;
        if (i < 4) where += (i ? ", " : "") + rangeText(ranges[i].first, ranges[i].last);
    }
    if (ranges.size() > 4) where += " and " + std::to_string(ranges.size() - 4) + " more";
    return byteSize(bytes) + (ranges.size() > 1 ? " in " + std::to_string(ranges.size()) + " segments " : " at ") +
           where + " (banks " + std::to_string(ranges.front().first >> 16) + " to " +
           std::to_string(ranges.back().last >> 16) + ")";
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
    image["format"] = std::string(job::imageFormatName(packageImage(package, {}).format));
    image["mode_mark"] = m.image.modeMark ? nlohmann::json(*m.image.modeMark) : nlohmann::json(nullptr);
    nlohmann::json doc = {{"folder", package::toUtf8(package.folder)}, {"name", m.name}, {"version", m.version},
                          {"description", m.description}, {"match", m.match}, {"chip", chip}, {"image", image},
                          {"signed", package.signature.signedByTrustedKey}};
    if (package.signature.signedByTrustedKey) {
        doc["key_id"] = package.signature.keyId;
        doc["key_file"] = package.signature.keyFile;
    }
    doc["pd"] = nullptr;
    if (m.pd) {
        doc["pd"] = {{"file", m.pd->file}, {"sha256", m.pd->sha256}, {"version", m.pd->version},
                     {"gpio", m.pd->gpio ? nlohmann::json(*m.pd->gpio) : nlohmann::json(nullptr)}};
    }
    return doc;
}

/// What an install of the package does, line by line.
}  // namespace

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
    try {
        loaded = package::load(pathOption(folder, "the package folder"), trust);
    } catch (const package::Error& e) {
        throw badInput("package '" + folder + "' refused: " + e.what());
    }
    packageImage(loaded, folder);
    return loaded;
}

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

namespace {

/// The PD firmware's version as the hub library reads it from the file: it needs the library
/// and a hub whose PD device opens, as on the bench the package is for.
uint16_t pdVersionThroughHubLibrary(Console& console, const std::string& file) {
    const std::wstring path = widePath(file);
    try {
        Session session(console);
        session.take({}, job::Access::ReadOnly, console.options().waitLockSeconds);
        return readPdVersion(session, &path, file);
    } catch (const Failure& failure) {
        if (failure.code() == ExitCode::BadInput) throw;
        throw badInput("cannot read the version of the PD firmware '" + file + "' through the hub library (" +
                       failure.what() + "); give it with --pd-version V");
    }
}

/// Files written into a package folder so far, removed again if the package is not finished.
class Undo {
public:
    ~Undo() {
        std::error_code error;
        for (auto it = written_.rbegin(); it != written_.rend(); ++it) std::filesystem::remove(*it, error);
    }
    void wrote(const std::filesystem::path& path) { written_.push_back(path); }
    void keep() { written_.clear(); }

private:
    std::vector<std::filesystem::path> written_;
};

struct Payload {
    std::string source;                 // as typed
    std::string name;                   // its name in the package
    std::vector<uint8_t> bytes;
};

Payload payloadFile(const std::string& path, const std::string& what) {
    const ImageFile file(path, what);
    Payload payload{path, package::toUtf8(pathOption(path, what).filename()), file.read()};
    return payload;
}

}  // namespace

void runPackageCreate(Console& console, const PackageCreateOptions& options) {
    if (options.match.empty()) {
        throw badInput("package create needs --match PATTERN: the hardware identifier of the hubs the package is "
                       "for, with * and ? (such as 'USB\\VID_0BDA&PID_5411\\*'); 'tolvar devices' shows them");
    }
    package::Manifest manifest;
    manifest.name = options.name;
    manifest.version = options.firmwareVersion;
    manifest.description = options.description;
    manifest.match = options.match;
    package::ChipSettings& chip = manifest.chip;
    chip.variant = variantOption(options.chip.variant, "package create");
    if (options.chip.flashSize.empty()) {
        // A board's part has a size, and a job that does not know it may not go past 1 MiB.
        throw badInput("package create needs --flash-size: the size of the board's flash part, such as 1M");
    }
    bool flashSizeGiven = false;
    const job::Geometry geometry = geometryOption(options.chip, flashSizeGiven);
    chip.flashSize = geometry.flashSize;
    chip.addressBytes = geometry.fourByte ? 4 : 3;
    chip.speed = static_cast<int>(numberOption("--speed", options.chip.speed, 255));
    std::optional<int32_t> pinShare, gpoValue;
    protectionOptions(chip.variant, options.pinShare, options.gpoValue, pinShare, gpoValue);
    if (pinShare) chip.pinShare = static_cast<uint16_t>(*pinShare);
    if (gpoValue) chip.gpoValue = static_cast<uint16_t>(*gpoValue);
    constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
    manifest.image.offset = numberOption("--offset", options.offset, kAny);
    if (!options.modeMark.empty()) manifest.image.modeMark = numberOption("--mode-mark", options.modeMark, kAny);
    manifest.image.protect = options.protect;
    if (options.thorough) manifest.image.thorough = true;
    if (options.pd.empty() && (!options.gpio.empty() || !options.pdVersion.empty())) {
        throw badInput("--gpio and --pd-version go with --pd FILE, the PD firmware of the package");
    }

    const job::ImageFormat format = formatOption(options.format);
    const Payload image = payloadFile(options.image, "image");
    manifest.image.file = image.name;
    manifest.image.sha256 = package::hexText(package::sha256(image.bytes));
    std::optional<Payload> pd;
    if (!options.pd.empty()) {
        pd = payloadFile(options.pd, "PD firmware file");
        if (pd->name == image.name) {
            throw badInput("the image and the PD firmware file are both named '" + image.name +
                           "'; rename one, as both go into the package folder");
        }
        manifest.pd = package::PdEntry{pd->name, package::hexText(package::sha256(pd->bytes)), 0, std::nullopt};
        if (!options.gpio.empty()) {
            manifest.pd->gpio = static_cast<int32_t>(
                numberOption("--gpio", options.gpio, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
        }
        if (!options.pdVersion.empty()) {
            manifest.pd->version = static_cast<uint16_t>(numberOption("--pd-version", options.pdVersion, 0xFFFE));
        }
    }
    std::string text;
    try {
        text = package::manifestText(manifest);
        package::parseManifest(text);
    } catch (const package::Error& e) {
        throw badInput(std::string("the package would be refused: ") + e.what());
    }
    // The image is read as an install will read it: a file that is not in its format, or does
    // not fit the flash, makes no package.
    job::ImageFormat read = format;
    if (read == job::ImageFormat::Auto) {
        try {
            read = job::recogniseImage(image.bytes, options.image);
        } catch (const job::ImageFileError& error) {
            throw imageRefusal(error);
        }
    }
    if (read == job::ImageFormat::Raw && image.bytes.size() > chip.flashSize - manifest.image.offset) {
        throw badInput("image '" + options.image + "' (" + std::to_string(image.bytes.size()) + " bytes) at " +
                       address(manifest.image.offset) + " ends beyond the " + byteSize(chip.flashSize) + " flash" +
                       (flashSizeGiven ? " (--flash-size)" : ""));
    }
    if (read != job::ImageFormat::Raw) {
        readImageFile(image.bytes, options.image, read, manifest.image.offset, geometry, flashSizeGiven);
    }
    // A format named, or recognised as other than raw, goes into the manifest; a raw image
    // recognised so is left to be recognised, as every package made before formats were.
    if (format != job::ImageFormat::Auto || read != job::ImageFormat::Raw) {
        manifest.image.format = std::string(job::imageFormatName(read));
        text = package::manifestText(manifest);
    }

    const std::filesystem::path folder = pathOption(options.folder, "the package folder");
    std::error_code error;
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
        throw badInput("'" + options.folder + "' exists and is not a folder; name a new folder for the package");
    }
    for (const char* name : {package::kManifestFile, package::kSignatureFile}) {
        if (std::filesystem::exists(folder / name, error)) {
            throw badInput("'" + options.folder + "' already holds a package (" + name +
                           "); choose a new folder, or remove the old package first");
        }
    }
    std::vector<const Payload*> payloads = {&image};
    if (pd) payloads.push_back(&*pd);
    for (const Payload* payload : payloads) {
        if (std::filesystem::exists(folder / package::fromUtf8(payload->name), error)) {
            throw badInput("'" + options.folder + "' already holds a file '" + payload->name +
                           "'; choose a new folder for the package");
        }
    }
    // The PD version comes last: the hub library is asked only once all else is right.
    if (pd && options.pdVersion.empty()) {
        manifest.pd->version = pdVersionThroughHubLibrary(console, options.pd);
        text = package::manifestText(manifest);
    }

    Undo undo;
    try {
        std::filesystem::create_directories(folder);
        for (const Payload* payload : payloads) {
            const std::filesystem::path target = folder / package::fromUtf8(payload->name);
            package::writeNewFile(target, std::string_view(reinterpret_cast<const char*>(payload->bytes.data()),
                                                           payload->bytes.size()));
            undo.wrote(target);
        }
        package::writeNewFile(folder / package::kManifestFile, text);
        undo.wrote(folder / package::kManifestFile);
    } catch (const package::Error& e) {
        throw badInput(std::string("cannot write the package: ") + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        throw badInput("cannot make the package folder '" + options.folder + "': " + e.code().message());
    }
    // Read back as an install reads it, signature aside: the files and their checksums.
    package::TrustOptions unsignedYet;
    unsignedYet.checkSignature = false;
    const package::Package written = loadPackage(options.folder, unsignedYet);
    undo.keep();

    console.doc()["package"] = packageJson(written);
    std::string files = image.name + " (" + byteSize(image.bytes.size()) + ")";
    if (pd) files += ", " + pd->name + " (PD firmware " + hex(manifest.pd->version, 4) + ")";
    console.say("Wrote " + files + " and manifest.json into " + options.folder);
    console.answer("Created package " + manifest.name + " " + manifest.version + " in " + options.folder +
                   ", unsigned: sign it with 'tolvar package sign " + options.folder + " --key NAME.key'");
}

void runPackageKeygen(Console& console, const std::string& name, bool pem) {
    const std::filesystem::path base = pathOption(name, "the key");
    if (name.empty() || !base.has_filename()) throw badInput("package keygen needs a NAME for the key files, such as 'line-3'");
    package::KeyPairFiles files;
    try {
        files = package::makeKeyPair(base, pem ? package::KeyFormat::Pem : package::KeyFormat::Tolvar);
    } catch (const package::Error& e) {
        throw badInput(e.what());
    }
    const std::string secret = package::toUtf8(files.secretFile);
    const std::string pub = package::toUtf8(files.publicFile);
    console.doc()["key_id"] = files.publicKey.id();
    console.doc()["secret_key"] = secret;
    console.doc()["public_key"] = pub;
    std::string trusted;
    try {
        trusted = package::toUtf8(package::trustedKeysFolder());
    } catch (const package::Error&) {
        trusted = "the trusted-keys folder of tolvar's configuration";
    }
    console.answer("Key " + files.publicKey.id() + ": " + secret + " (secret: readable by you alone; keep it off "
                   "the benches) and " + pub + " (public)");
    console.say("Sign with 'tolvar package sign DIR --key " + secret + "'; a bench trusts the key once " + pub +
                " is copied into " + trusted);
}

void runPackageSign(Console& console, const PackageSignOptions& options) {
    std::optional<package::SecretKey> key;
    try {
        key = package::readSecretKey(pathOption(options.key, "the key"));
    } catch (const package::Error& e) {
        throw badInput(e.what());
    }
    // The manifest is checked, signature aside, before it is signed: the signature vouches for
    // a package that loads, files and checksums included.
    package::TrustOptions anySignature;
    anySignature.checkSignature = false;
    const package::Package package = loadPackage(options.folder, anySignature);
    package::SignResult result;
    try {
        result = package::signPackage(package, *key, package::keyName(pathOption(options.key, "the key")));
    } catch (const package::Error& e) {
        throw badInput(e.what());
    }
    console.doc()["package"] = {{"folder", package::toUtf8(package.folder)}, {"name", package.manifest.name},
                                {"version", package.manifest.version}};
    console.doc()["key_id"] = result.signature.keyId;
    if (result.replacedKeyId) {
        console.doc()["replaced_key_id"] = *result.replacedKeyId;
        console.say("The signature by key " + *result.replacedKeyId + " is replaced.");
    }
    console.answer("Signed package " + package.manifest.name + " " + package.manifest.version + " in " +
                   options.folder + " with key " + result.signature.keyId + ": manifest.json.sig written");
}

void runPackageCheck(Console& console, const PackageCheckOptions& options) {
    const package::Package package = loadPackage(options.folder, trustOptions(options.trust, options.allowUnsigned));
    console.doc()["package"] = packageJson(package);
    for (const std::string& line : describePackage(package)) console.answer(line);
    console.answer(std::string("Checked: ") + (package.signature.signedByTrustedKey ? "signature, " : "") +
                   "schema and checksums hold; nothing was touched.");
}

PackageCommands::PackageCommands(CLI::App& app) {
    package_ = app.add_subcommand("package", "Make, sign and check firmware packages");
    create_ = package_->add_subcommand("create", "Make a package: copy the image (and PD firmware) into DIR and "
                                                 "write its manifest with their checksums");
    PackageCreateOptions& c = createOptions_;
    create_->add_option("DIR", c.folder, "The package folder to make")->required()->type_name("");
    create_->add_option("--name", c.name, "The package's name")->required()->type_name("NAME");
    create_->add_option("--firmware-version", c.firmwareVersion, "The version of the firmware it holds, as text")
        ->required()
        ->type_name("V");
    create_->add_option("--description", c.description, "One line about the package")->type_name("TEXT");
    create_->add_option("--image", c.image, "The image to flash: raw binary, Intel HEX, Motorola S-record or ELF")
        ->required()
        ->type_name("FILE");
    create_->add_option("--format", c.format,
                        "How to read the image: auto (the default: by its content), raw, ihex, srec or elf; "
                        "written into the manifest unless the image is recognised as raw")
        ->type_name("FORMAT");
    create_->add_option("--match", c.match,
                        "Hardware identifier of the hubs it is for, with * and ?; more than one may be given")
        ->type_name("PATTERN")
        ->allow_extra_args(false)
        ->take_all();
    create_->add_option("--variant", c.chip.variant, "Chip variant of the board: 1, 2, 3 or 4")->type_name("N");
    create_->add_option("--offset", c.offset,
                        "Flash address of a raw image; for the other formats, how far their addresses move. On a "
                        "64 KiB bank boundary")
        ->type_name("ADDR");
    create_->add_option("--flash-size", c.chip.flashSize, "Size of the flash part; default: all the addresses reach")
        ->type_name("SIZE");
    create_->add_flag("--4byte", c.chip.fourByte, "The flash takes 4-byte addresses (parts over 16 MiB)");
    create_->add_option("--pin-share", c.pinShare, "Variants 2 and 4: the pin-share register's number")->type_name("REG");
    create_->add_option("--gpo-value", c.gpoValue, "Variants 2 and 4: the GPO value register's number")->type_name("REG");
    create_->add_option("--speed", c.chip.speed, "I2C speed code, 0 to 255")->type_name("N");
    create_->add_option("--mode-mark", c.modeMark, "After the image, write the mode mark 0xAA 0x55 here")->type_name("ADDR");
    create_->add_flag("--protect", c.protect, "After the image, turn the software write protection back on");
    create_->add_flag("--thorough", c.thorough,
                      "Every install proves every bank also over ranges that split its pages (\"proof\": "
                      "\"thorough\", manifest schema 2)");
    create_->add_option("--pd", c.pd, "PD firmware to update after the image")->type_name("FILE");
    create_->add_option("--gpio", c.gpio, "With --pd: GPIO held low during the PD update")->type_name("N");
    create_->add_option("--pd-version", c.pdVersion,
                        "With --pd: the version the file carries; default: read through the hub library, which "
                        "needs a hub")
        ->type_name("V");

    keygen_ = package_->add_subcommand("keygen", "Make a signing key: NAME.key (secret) and NAME.pub");
    keygen_->add_option("NAME", keyName_, "Name of the key files, with a folder if wanted")->required()->type_name("");
    keygen_->add_flag("--pem", keygenPem_,
                      "Write them in PEM, as OpenSSL does: NAME.key a PKCS#8 private key, NAME.pub its SPKI "
                      "public key");

    sign_ = package_->add_subcommand("sign", "Sign a package's manifest: writes manifest.json.sig");
    sign_->add_option("DIR", signOptions_.folder, "The package folder")->required()->type_name("");
    sign_->add_option("--key", signOptions_.key,
                      "The secret key, as keygen wrote it, or an Ed25519 private key in PEM (PKCS#8, as 'openssl "
                      "genpkey -algorithm ed25519' writes it)")
        ->required()
        ->type_name("NAME.key");

    check_ = package_->add_subcommand("check", "Check a package's signature, schema and checksums, and show what an "
                                               "install would do");
    check_->add_option("DIR", checkOptions_.folder, "The package folder")->required()->type_name("");
    check_->add_option("--trust", checkOptions_.trust,
                       "Trust this public key file (keygen's .pub, or an Ed25519 public key in PEM), and no other; "
                       "more than one may be given; default: the keys in trusted-keys/ of tolvar's configuration "
                       "folder")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    check_->add_flag("--allow-unsigned", checkOptions_.allowUnsigned, "Take a package that has no signature");

    install_ = app.add_subcommand("install", "The whole update of a package on the hub it is for: the image flashed "
                                             "and proven, then the PD firmware");
    InstallOptions& i = installOptions_;
    install_->add_option("DIR", i.folder, "The package folder")->required()->type_name("");
    install_->add_option("--device", i.device,
                         "The hub: an instance, id:TEXT or path:TEXT; default: the only attached hub the package is for")
        ->type_name("SEL");
    install_->add_option("--trust", i.trust, "Trust this public key file instead of trusted-keys/ of tolvar's "
                                             "configuration folder; may be given more than once")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    install_->add_flag("--allow-unsigned", i.allowUnsigned, "Install a package that carries no signature");
    install_->add_flag("--allow-older", i.allowOlder,
                       "Install also when the history says the board has a newer package, or the PD device runs "
                       "newer firmware");
    install_->add_flag("--allow-reinstall", i.allowReinstall,
                       "Update the PD firmware also when the device runs its version already");
    install_->add_flag("--dry-run", i.dryRun, "Print what the install would do and touch nothing");

    history_ = app.add_subcommand("history", "List the jobs that changed a chip or a PD device, oldest first");
    history_->add_option("--last", historyOptions_.last, "Only the last N jobs")->type_name("N");
    history_->add_option("--board", historyOptions_.board,
                         "Only the jobs on boards whose hardware identifier holds this text (letters in any case)")
        ->type_name("ID");
    history_->add_option("--station", historyOptions_.station, "Only the jobs of the station of this name")
        ->type_name("NAME");
    history_->add_option("--since", historyOptions_.since,
                         "Only the jobs that started at this time (UTC, 2025-01-31 or 2025-01-31T09:00) or later, "
                         "or within this age (90m, 12h, 7d)")
        ->type_name("TIME");
    history_->add_flag("--send", historyOptions_.send,
                       "With --history-db: first send the records of this machine's history that the line's "
                       "database has not taken yet");


    for (CLI::App* sub : {create_, keygen_, sign_, check_}) {
        sub->footer("Global options --verbose, --json and --quiet go before or after the command.");
    }
    history_->footer("Global options --log FILE (the history file to read), --history-db URL (the line's database "
                     "to read), --verbose, --json and --quiet go before or after the command.");
}

std::string PackageCommands::chosen() const {
    for (CLI::App* sub : {create_, keygen_, sign_, check_}) {
        if (*sub) return "package " + sub->get_name();
    }
    if (*package_) return "package";
    if (*history_) return "history";
    if (*install_) return "install";
    return {};
}

void PackageCommands::run(Console& console) const {
    if (*create_) runPackageCreate(console, createOptions_);
    else if (*keygen_) runPackageKeygen(console, keyName_, keygenPem_);
    else if (*sign_) runPackageSign(console, signOptions_);
    else if (*check_) runPackageCheck(console, checkOptions_);
    else if (*history_) runHistory(console, historyOptions_);
    else if (*install_) runInstall(console, installOptions_);
    else throw badInput("package needs a command: create, keygen, sign or check; see 'tolvar package --help'");
}

}  // namespace Tolvar::cli
