/*
 * Turns a package folder into a Package held in memory, or throws an Error that says what to do.
 * load() resolves the folder and reads the manifest's bytes, checkSignature() judges them against
 * the keys that trustedKeys() gathers, and only then are the same bytes parsed, without a second
 * read. The parsed manifest names the payload files, and payload() holds each one to a size limit
 * and a checksum. Files are opened by way of insideFolder(), which depends on load() having put
 * the folder in canonical form first.
 */
#include <algorithm>
#include <fstream>
#include <system_error>

#include "package/Digest.h"
#include "package/Error.h"
#include "package/Files.h"
#include "package/KeyFiles.h"
#include "package/Package.h"
#include "package/Paths.h"
#include "package/Signing.h"
#include "package/System.h"

namespace Tolvar::package {

namespace {

// 64 MiB (67108864 bytes). The limit is fixed because the manifest's 'pd' entry states no size to
// derive one from.
constexpr uint64_t kPdFirmwareMost = 64ull << 20;
// An image file in a text format takes some three times the bytes it places, more with short
// records; an ELF file carries its symbols and debugging information beside them.
constexpr uint64_t kEncodedImageFactor = 64;
// 1 GiB, the ceiling on what the factor above allows, unless the flash itself has more room than
// that.
constexpr uint64_t kEncodedImageMost = 1ull << 30;

/// `relative` inside the package folder `root` (canonical), with every link on the way
/// followed: a file that lies outside the folder once they are is refused.
std::filesystem::path insideFolder(const std::filesystem::path& root, const std::string& relative,
                                   const std::string& key) {
    std::error_code error;
    // canonical() follows links and needs the file to exist, so a missing file and a dangling link
    // both end in the error below.
    const std::filesystem::path file = std::filesystem::canonical(root / fromUtf8(relative), error);
    if (error) {
        throw Error("'" + key + "' names '" + relative + "', which is not in the package folder (" + error.message() + ")");
    }
    // Compares whole path components, not characters: for the root /a/pkg, the file /a/pkg-old/x
    // differs at the component 'pkg-old', where a text prefix would have matched. Reaching
    // root.end() means that the file's path starts with all of the root's components.
    const auto [rootEnd, fileEnd] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (rootEnd != root.end()) {
        throw Error("'" + key + "' names '" + relative + "', a link to " + quotedPath(file) +
                    " outside the package folder; a package holds its files itself");
    }
    // The resolved path goes back, not `root / relative`, so callers open the path that was
    // compared.
    return file;
}

// Reads a whole file of the package and returns it only if its SHA-256 equals `expected`. The two
// are compared as text, so `expected` must be in the letter case that hexText() writes; the
// manifest's reader lowers its checksums for this.
std::vector<uint8_t> payload(const std::filesystem::path& root, const std::string& relative,
                             const std::string& expected, uint64_t most, const std::string& key,
                             const std::string& tooLarge = {}) {
    const std::string what = "'" + key + "' '" + relative + "'";
    std::vector<uint8_t> bytes = readWhole(insideFolder(root, relative, key), most, what, tooLarge);
    // Tested apart from the checksum, because an empty file would pass when the manifest carries
    // the SHA-256 of no bytes.
    if (bytes.empty()) throw Error(what + " is empty (0 bytes)");
    const std::string actual = hexText(sha256(bytes));
    if (actual != expected) {
        throw Error(what + " does not match its checksum: its SHA-256 is " + actual + ", the manifest's is " +
                    expected + "; the file was changed or damaged since the package was made");
    }
    return bytes;
}

// The file stays with its key so that a successful check can report which file vouched for the
// package.
struct TrustedKey {
    PublicKey key;
    std::string file;
};

/// Refuses a trusted key, or the folder of them, that someone else could change: a key they put
/// there would make every package they sign install.
void refuseIfOthersCanChange(const std::filesystem::path& path, const std::string& what) {
    if (const auto exposure = sys::changeableByOthers(path)) {
        throw Error(what + " " + quotedPath(path) + " " + exposure->problem +
                    ", so another user could make tolvar trust a key of their own; make it yours alone to change: " +
                    exposure->remedy);
    }
}

// The permissions are looked at before the file is read, so a refused key file is never parsed.
TrustedKey trustedKey(const std::filesystem::path& file, const std::string& what) {
    refuseIfOthersCanChange(file, what);
    return {readPublicKey(file), toUtf8(file)};
}

// Key files named by the caller replace the folder and do not add to it: with any given, the
// folder is not even looked at. One key that is refused or cannot be read fails the whole call.
std::vector<TrustedKey> trustedKeys(const TrustOptions& trust) {
    std::vector<TrustedKey> keys;
    for (const auto& file : trust.keyFiles) keys.push_back(trustedKey(file, "the trusted key"));
    if (!trust.keyFiles.empty()) return keys;
    const std::filesystem::path folder = trust.keysFolder ? *trust.keysFolder : trustedKeysFolder();
    refuseIfOthersCanChange(folder, "the trusted-keys folder");
    // With an error code, a folder that cannot be opened gives an iterator already at its end. The
    // list then stays empty, and checkSignature() has its own message for having no keys.
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Only .pub files: a README or an editor's backup beside them is no key.
        if (entry.path().extension() == ".pub") files.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting makes the key file that is reported, or refused
    // first, the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) keys.push_back(trustedKey(file, "the trusted key"));
    return keys;
}

// Returns an empty result only when there is no signature file and the caller allows that. A
// signature that is present must verify, even with allowUnsigned set.
SignatureCheck checkSignature(const std::filesystem::path& root, const std::vector<uint8_t>& manifest,
                              const TrustOptions& trust) {
    std::error_code error;
    if (!std::filesystem::exists(root / kSignatureFile, error)) {
        if (trust.allowUnsigned) return {};
        throw Error("manifest.json is not signed (there is no manifest.json.sig): sign the package with "
                    "'tolvar package sign DIR --key NAME.key', or pass --allow-unsigned to take it as it is");
    }
    const std::vector<uint8_t> bytes =
        readWhole(insideFolder(root, kSignatureFile, kSignatureFile), kSmallFileMost, kSignatureFile);
    const SignatureFile signature = parseSignature(std::string(bytes.begin(), bytes.end()), kSignatureFile);
    const std::vector<TrustedKey> keys = trustedKeys(trust);
    bool known = false;
    // The id only selects candidates; verify() decides. After a failed verification the loop goes
    // on, since another file may carry the same id, and `known` later tells a changed manifest
    // from an unknown signer.
    for (const TrustedKey& trusted : keys) {
        if (trusted.key.id() != signature.keyId) continue;
        known = true;
        if (verify(trusted.key, manifest, signature.signature)) return {true, signature.keyId, trusted.file};
    }
    if (known) {
        throw Error("manifest.json.sig does not verify against the trusted key " + signature.keyId +
                    ": manifest.json was changed after it was signed; get the package again from its maker");
    }
    const std::string count = std::to_string(keys.size()) + " key(s)";
    if (!trust.keyFiles.empty()) {
        throw Error("manifest.json is signed by key " + signature.keyId + ", which is none of the " + count +
                    " given with --trust; name the signer's .pub file with --trust FILE");
    }
    const std::string folder = quotedPath(trust.keysFolder ? *trust.keysFolder : trustedKeysFolder());
    if (keys.empty()) {
        throw Error("manifest.json is signed by key " + signature.keyId + ", but no key is trusted here yet: copy "
                    "the signer's .pub file into " + folder + ", or name it with --trust FILE");
    }
    throw Error("manifest.json is signed by key " + signature.keyId + ", which is none of the " + count +
                " trusted in " + folder + "; to trust it, copy the signer's .pub file there, or name it with --trust FILE");
}

}  // namespace

std::filesystem::path trustedKeysFolder() { return configFolder() / "trusted-keys"; }

Package load(const std::filesystem::path& folder, const TrustOptions& trust) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        throw Error(quotedPath(folder) + " is not a package folder" +
                    (std::filesystem::exists(folder, error) ? "" : ": it does not exist") +
                    "; name the folder that holds manifest.json");
    }
    // The canonical folder is what insideFolder() compares against, so it is set before any file
    // is read.
    Package package;
    package.folder = std::filesystem::canonical(folder, error);
    if (error) throw Error("cannot open the package folder " + quotedPath(folder) + ": " + error.message());
    if (!std::filesystem::exists(package.folder / kManifestFile, error)) {
        throw Error(quotedPath(folder) + " holds no manifest.json, so it is no package; 'tolvar package create' makes one");
    }
    package.manifestBytes =
        readWhole(insideFolder(package.folder, kManifestFile, kManifestFile), kManifestMost, kManifestFile,
                  "1 MiB (1048576 bytes), the most a manifest may be; nothing in it was looked at");
    const std::vector<uint8_t>& manifestBytes = package.manifestBytes;
    // The signature is proven first, over the bytes as they are: nothing an unproven manifest
    // says is acted on, and a changed one is named as such rather than by what changed in it.
    if (trust.checkSignature) package.signature = checkSignature(package.folder, manifestBytes, trust);
    package.manifest = parseManifest(std::string_view(reinterpret_cast<const char*>(manifestBytes.data()),
                                                      manifestBytes.size()));
    const Manifest& manifest = package.manifest;
    // The manifest's reader has refused an offset at or beyond the flash size, and both are
    // multiples of 64 KiB, so this cannot wrap and is at least 0x10000.
    const uint64_t room = manifest.chip.flashSize - manifest.image.offset;
    // Raw bytes land one for one, so the room is the limit. For other formats it is 64 times the
    // room, capped: 1 MiB of room allows 64 MiB, 32 MiB allows 1 GiB instead of 2 GiB, and 2 GiB
    // of room allows 2 GiB.
    if (manifest.image.format == "raw") {
        package.image = payload(package.folder, manifest.image.file, manifest.image.sha256, room, "image.file",
                                "the flash holds from 'image.offset' to its end ('chip.flash_size')");
    } else {
        // Not raw, or recognised by content: how much of it lands in the flash is for its reader
        // to tell.
        package.image = payload(package.folder, manifest.image.file, manifest.image.sha256,
                                std::min(room * kEncodedImageFactor, std::max(room, kEncodedImageMost)), "image.file",
                                "no image for the flash from 'image.offset' on takes a file that large");
    }
    // Without a 'pd' entry both fields stay as they were constructed. The path is kept beside the
    // bytes, resolved by the same rule payload() applied.
    if (manifest.pd) {
        package.pdFirmware = payload(package.folder, manifest.pd->file, manifest.pd->sha256, kPdFirmwareMost, "pd.file");
        package.pdFile = insideFolder(package.folder, manifest.pd->file, "pd.file");
    }
    return package;
}

}  // namespace Tolvar::package
