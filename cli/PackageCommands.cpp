// tolvar package create, keygen, sign and check: making, signing and checking firmware
// packages. None of them changes a device.

#include "cli/PackageCommands.h"

#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/ImageFile.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PackageInput.h"
#include "cli/PdUpdate.h"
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

struct PackageCreateOptions {
    std::string folder;
    std::string name;
    std::string firmwareVersion;
    std::string description;
    std::string image;
    std::string format = "auto";  // how the image is read; auto: recognised by content
    ChipOptions chip;  // its --device is not offered: no device is needed
    std::vector<std::string> match;
    std::string offset = "0";
    std::string modeMark;
    bool protect = false;
    bool thorough = false;  // the manifest asks for the thorough proof
    std::string pd;
    std::string gpio;
    std::string pdVersion;  // empty: read from the file through the hub library
};

struct PackageKeygenOptions {
    std::string name;
    bool pem = false;
};

struct PackageSignOptions {
    std::string folder;
    std::string key;
};

struct PackageCheckOptions {
    std::string folder;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
};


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

/// How package create takes the chip options: those of the board the package is for, which an
/// install lifts the protection of; no hub is needed to make it.
ChipUse createUse() {
    ChipUse use(job::Access::Changes, true);
    use.device = false;
    use.flashSizeRequired = true;
    return use;
}

/// The manifest as the options give it, the files' names and checksums aside.
package::Manifest manifestFrom(const PackageCreateOptions& options, ChipInput& chip) {
    if (options.match.empty()) {
        throw badInput("package create needs --match PATTERN: the hardware identifier of the hubs the package is "
                       "for, with * and ? (such as 'USB\\VID_0BDA&PID_5411\\*'); 'tolvar devices' shows them");
    }
    package::Manifest manifest;
    manifest.name = options.name;
    manifest.version = options.firmwareVersion;
    manifest.description = options.description;
    manifest.match = options.match;
    // A board's part has a size, and a job that does not know it may not go past 1 MiB.
    chip = chipInput(options.chip, "package create", createUse());
    manifest.chip.variant = chip.variant;
    manifest.chip.flashSize = chip.geometry.flashSize;
    manifest.chip.addressBytes = chip.geometry.fourByte ? 4 : 3;
    manifest.chip.speed = chip.speed;
    if (chip.pinShare) manifest.chip.pinShare = static_cast<uint16_t>(*chip.pinShare);
    if (chip.gpoValue) manifest.chip.gpoValue = static_cast<uint16_t>(*chip.gpoValue);
    constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
    manifest.image.offset = numberOption("--offset", options.offset, kAny);
    if (!options.modeMark.empty()) manifest.image.modeMark = numberOption("--mode-mark", options.modeMark, kAny);
    manifest.image.protect = options.protect;
    if (options.thorough) manifest.image.thorough = true;
    if (options.pd.empty() && (!options.gpio.empty() || !options.pdVersion.empty())) {
        throw badInput("--gpio and --pd-version go with --pd FILE, the PD firmware of the package");
    }
    return manifest;
}

/// The files that go into the package: the image and, with --pd, the PD firmware, named and
/// summed in the manifest.
struct Payloads {
    Payload image;
    std::optional<Payload> pd;
    std::vector<const Payload*> all() const {
        std::vector<const Payload*> list = {&image};
        if (pd) list.push_back(&*pd);
        return list;
    }
};

Payloads readPayloads(const PackageCreateOptions& options, package::Manifest& manifest) {
    Payloads files{payloadFile(options.image, "image"), std::nullopt};
    manifest.image.file = files.image.name;
    manifest.image.sha256 = package::hexText(package::sha256(files.image.bytes));
    if (options.pd.empty()) return files;
    files.pd = payloadFile(options.pd, "PD firmware file");
    if (files.pd->name == files.image.name) {
        throw badInput("the image and the PD firmware file are both named '" + files.image.name +
                       "'; rename one, as both go into the package folder");
    }
    manifest.pd = package::PdEntry{files.pd->name, package::hexText(package::sha256(files.pd->bytes)), 0, std::nullopt};
    if (!options.gpio.empty()) {
        manifest.pd->gpio = static_cast<int32_t>(
            numberOption("--gpio", options.gpio, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    }
    if (!options.pdVersion.empty()) {
        manifest.pd->version = static_cast<uint16_t>(numberOption("--pd-version", options.pdVersion, 0xFFFE));
    }
    return files;
}

/// The manifest as a package holds it; one an install would refuse makes no package.
std::string checkedManifest(const package::Manifest& manifest) {
    try {
        std::string text = package::manifestText(manifest);
        package::parseManifest(text);
        return text;
    } catch (const package::Error& e) {
        throw badInput(std::string("the package would be refused: ") + e.what());
    }
}

/// Reads the image as an install will read it: a file that is not in its format, or does not
/// fit the flash, makes no package. A format named, or recognised as other than raw, goes into
/// the manifest; a raw image recognised so is left to be recognised, as every package made
/// before formats were.
void checkImage(const PackageCreateOptions& options, job::ImageFormat format, const Payload& image,
                const ChipInput& chip, package::Manifest& manifest) {
    job::ImageFormat read = format;
    if (read == job::ImageFormat::Auto) {
        try {
            read = job::recogniseImage(image.bytes, options.image);
        } catch (const job::ImageFileError& error) {
            throw imageRefusal(error);
        }
    }
    if (read == job::ImageFormat::Raw && image.bytes.size() > manifest.chip.flashSize - manifest.image.offset) {
        throw badInput("image '" + options.image + "' (" + std::to_string(image.bytes.size()) + " bytes) at " +
                       address(manifest.image.offset) + " ends beyond the " + byteSize(manifest.chip.flashSize) +
                       " flash (--flash-size)");
    }
    if (read != job::ImageFormat::Raw) {
        readImageFile(image.bytes, options.image, read, manifest.image.offset, chip.geometry, chip.flashSizeGiven);
    }
    if (format != job::ImageFormat::Auto || read != job::ImageFormat::Raw) {
        manifest.image.format = std::string(job::imageFormatName(read));
    }
}

/// The package folder: a new one, or one that holds neither a package nor a file of its name.
std::filesystem::path packageFolder(const std::string& typed, const Payloads& files) {
    const std::filesystem::path folder = pathOption(typed, "the package folder");
    std::error_code error;
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
        throw badInput("'" + typed + "' exists and is not a folder; name a new folder for the package");
    }
    for (const char* name : {package::kManifestFile, package::kSignatureFile}) {
        if (std::filesystem::exists(folder / name, error)) {
            throw badInput("'" + typed + "' already holds a package (" + name +
                           "); choose a new folder, or remove the old package first");
        }
    }
    for (const Payload* payload : files.all()) {
        if (std::filesystem::exists(folder / package::fromUtf8(payload->name), error)) {
            throw badInput("'" + typed + "' already holds a file '" + payload->name +
                           "'; choose a new folder for the package");
        }
    }
    return folder;
}

/// Writes the files and then the manifest; what was written is removed again when a later file
/// cannot be written, or the package does not read back.
void writePackage(const std::filesystem::path& folder, const std::string& typed, const Payloads& files,
                  const std::string& manifest, Undo& undo) {
    try {
        std::filesystem::create_directories(folder);
        for (const Payload* payload : files.all()) {
            const std::filesystem::path target = folder / package::fromUtf8(payload->name);
            package::writeNewFile(target, std::string_view(reinterpret_cast<const char*>(payload->bytes.data()),
                                                           payload->bytes.size()));
            undo.wrote(target);
        }
        package::writeNewFile(folder / package::kManifestFile, manifest);
        undo.wrote(folder / package::kManifestFile);
    } catch (const package::Error& e) {
        throw badInput(std::string("cannot write the package: ") + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        throw badInput("cannot make the package folder '" + typed + "': " + e.code().message());
    }
}

void runPackageCreate(Console& console, const PackageCreateOptions& options) {
    ChipInput chip;
    package::Manifest manifest = manifestFrom(options, chip);
    const job::ImageFormat format = formatOption(options.format);
    const Payloads files = readPayloads(options, manifest);
    checkedManifest(manifest);
    checkImage(options, format, files.image, chip, manifest);
    const std::filesystem::path folder = packageFolder(options.folder, files);
    // The PD version comes last: the hub library is asked only once all else is right.
    if (files.pd && options.pdVersion.empty()) manifest.pd->version = pdVersionThroughHubLibrary(console, options.pd);

    Undo undo;
    writePackage(folder, options.folder, files, checkedManifest(manifest), undo);
    // Read back as an install reads it, signature aside: the files and their checksums.
    package::TrustOptions unsignedYet;
    unsignedYet.checkSignature = false;
    const package::Package written = loadPackage(options.folder, unsignedYet);
    undo.keep();

    console.doc()["package"] = packageJson(written);
    std::string list = files.image.name + " (" + byteSize(files.image.bytes.size()) + ")";
    if (files.pd) list += ", " + files.pd->name + " (PD firmware " + hex(manifest.pd->version, 4) + ")";
    console.say("Wrote " + list + " and manifest.json into " + options.folder);
    console.answer("Created package " + manifest.name + " " + manifest.version + " in " + options.folder +
                   ", unsigned: sign it with 'tolvar package sign " + options.folder + " --key NAME.key'");
}

void runPackageKeygen(Console& console, const PackageKeygenOptions& options) {
    const std::string& name = options.name;
    const std::filesystem::path base = pathOption(name, "the key");
    if (name.empty() || !base.has_filename()) throw badInput("package keygen needs a NAME for the key files, such as 'line-3'");
    package::KeyPairFiles files;
    try {
        files = package::makeKeyPair(base, options.pem ? package::KeyFormat::Pem : package::KeyFormat::Tolvar);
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

}  // namespace

Command packageCreateCommand() {
    return makeCommand<PackageCreateOptions>(
        "package create",
        "Make a package: copy the image (and PD firmware) into DIR and write its manifest with their checksums",
        [](CLI::App& app, PackageCreateOptions& c) {
            app.add_option("DIR", c.folder, "The package folder to make")->required()->type_name("");
            app.add_option("--name", c.name, "The package's name")->required()->type_name("NAME");
            app.add_option("--firmware-version", c.firmwareVersion, "The version of the firmware it holds, as text")
                ->required()
                ->type_name("V");
            app.add_option("--description", c.description, "One line about the package")->type_name("TEXT");
            app.add_option("--image", c.image, "The image to flash: raw binary, Intel HEX, Motorola S-record or ELF")
                ->required()
                ->type_name("FILE");
            addFormatOption(app, c.format,
                            "How to read the image: auto (the default: by its content), raw, ihex, srec or elf; "
                            "written into the manifest unless the image is recognised as raw");
            app.add_option("--match", c.match,
                           "Hardware identifier of the hubs it is for, with * and ?; more than one may be given")
                ->type_name("PATTERN")
                ->allow_extra_args(false)
                ->take_all();
            addChipOptions(app, c.chip, createUse());
            app.add_option("--offset", c.offset,
                           "Flash address of a raw image; for the other formats, how far their addresses move. On a "
                           "64 KiB bank boundary")
                ->type_name("ADDR");
            app.add_option("--mode-mark", c.modeMark, "After the image, write the mode mark 0xAA 0x55 here")
                ->type_name("ADDR");
            app.add_flag("--protect", c.protect, "After the image, turn the software write protection back on");
            app.add_flag("--thorough", c.thorough,
                         "Every install proves every bank also over ranges that split its pages (\"proof\": "
                         "\"thorough\", manifest schema 2)");
            app.add_option("--pd", c.pd, "PD firmware to update after the image")->type_name("FILE");
            app.add_option("--gpio", c.gpio, "With --pd: GPIO held low during the PD update")->type_name("N");
            app.add_option("--pd-version", c.pdVersion,
                           "With --pd: the version the file carries; default: read through the hub library, which "
                           "needs a hub")
                ->type_name("V");
        },
        runPackageCreate);
}

Command packageKeygenCommand() {
    return makeCommand<PackageKeygenOptions>(
        "package keygen", "Make a signing key: NAME.key (secret) and NAME.pub",
        [](CLI::App& app, PackageKeygenOptions& o) {
            app.add_option("NAME", o.name, "Name of the key files, with a folder if wanted")->required()->type_name("");
            app.add_flag("--pem", o.pem,
                         "Write them in PEM, as OpenSSL does: NAME.key a PKCS#8 private key, NAME.pub its SPKI "
                         "public key");
        },
        runPackageKeygen);
}

Command packageSignCommand() {
    return makeCommand<PackageSignOptions>(
        "package sign", "Sign a package's manifest: writes manifest.json.sig",
        [](CLI::App& app, PackageSignOptions& o) {
            app.add_option("DIR", o.folder, "The package folder")->required()->type_name("");
            app.add_option("--key", o.key,
                           "The secret key, as keygen wrote it, or an Ed25519 private key in PEM (PKCS#8, as "
                           "'openssl genpkey -algorithm ed25519' writes it)")
                ->required()
                ->type_name("NAME.key");
        },
        runPackageSign);
}

Command packageCheckCommand() {
    return makeCommand<PackageCheckOptions>(
        "package check", "Check a package's signature, schema and checksums, and show what an install would do",
        [](CLI::App& app, PackageCheckOptions& o) {
            app.add_option("DIR", o.folder, "The package folder")->required()->type_name("");
            addTrustOptions(app, o.trust, o.allowUnsigned);
        },
        runPackageCheck);
}

}  // namespace Tolvar::cli
