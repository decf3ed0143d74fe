/*
 * Creates key pairs on disk, reads them back, and signs a package's manifest with a secret key.
 * Making a pair ends by loading both files through the same two readers that later users call, so
 * a pair that cannot be loaded is reported at once. Signing takes a key that is already loaded and
 * works on the manifest bytes held in the package. Failures found here are thrown as Error with
 * the file's path or the cause in the text.
 */
#include "package/KeyFiles.h"

#include <system_error>

#include "package/Error.h"
#include "package/Files.h"
#include "package/Paths.h"
#include "package/System.h"

namespace Tolvar::package {

namespace {

/// A file's text that held secret key material, wiped when it goes.
struct SecretText {
    std::vector<uint8_t> bytes;
    // Runs during unwinding too, so the bytes are wiped even when parsing them throws.
    ~SecretText() { wipeSecret(bytes); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

std::filesystem::path withExtension(const std::filesystem::path& base, const char* extension) {
    // Appends instead of replacing an extension, so a base of "line.v2" gives "line.v2.key", not
    // "line.key".
    std::filesystem::path path = base;
    path += extension;
    return path;
}

}  // namespace

std::string keyName(const std::filesystem::path& keyFile) {
    const std::filesystem::path name = keyFile.filename();
    const std::string extension = toUtf8(name.extension());
    // Other endings belong to the name: "bench.key" gives "bench", but "bench.v2" stays whole. The
    // comparison is case-sensitive, so "bench.KEY" stays whole too.
    return toUtf8(extension == ".key" || extension == ".pub" || extension == ".pem" ? name.stem() : name);
}

KeyPairFiles makeKeyPair(const std::filesystem::path& base, KeyFormat format) {
    KeyPairFiles files{withExtension(base, ".key"), withExtension(base, ".pub"), {}};
    std::error_code error;
    // Both paths are checked before anything is written, so a leftover .pub alone stops the run
    // before a new secret file appears.
    for (const auto& path : {files.secretFile, files.publicFile}) {
        if (std::filesystem::exists(path, error)) {
            throw Error(quotedPath(path) + " exists already; keygen never replaces a key: choose another NAME, or "
                        "move the old files away first");
        }
    }
    // A bare name such as "bench" has no parent path, and its files go to the current folder.
    if (base.has_parent_path()) {
        std::filesystem::create_directories(base.parent_path(), error);
        if (error) throw Error("cannot make the folder " + quotedPath(base.parent_path()) + ": " + error.message());
    }
    const std::string name = toUtf8(base.filename());
    const SecretKey key = generateKey();
    std::string secret = secretKeyText(key, name, format);
    try {
        sys::writePrivateFile(files.secretFile, secret);
    } catch (const std::system_error& e) {
        wipeSecret({reinterpret_cast<uint8_t*>(secret.data()), secret.size()});
        throw Error("cannot create " + quotedPath(files.secretFile) + ": " + e.code().message());
    }
    wipeSecret({reinterpret_cast<uint8_t*>(secret.data()), secret.size()});
    writeNewFile(files.publicFile, publicKeyText(key.publicKey(), name, format));
    // Writable by its owner alone whatever the umask, as a bench asks of a key it trusts.
    std::filesystem::permissions(files.publicFile,
                                 std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, error);
    // Read back as a signer and a bench will read them.
    if (!(readSecretKey(files.secretFile).publicKey() == key.publicKey()) ||
        !(readPublicKey(files.publicFile) == key.publicKey())) {
        throw Error("the key files " + quotedPath(files.secretFile) + " and " + quotedPath(files.publicFile) +
                    " do not read back as written; check the disk");
    }
    files.publicKey = key.publicKey();
    return files;
}

SecretKey readSecretKey(const std::filesystem::path& path) {
    if (const auto open = sys::readableByOthers(path)) {
        throw Error("the secret key " + quotedPath(path) + " can be read by other users (" + *open +
                    "): make it private ('chmod 600 " + toUtf8(path) +
                    "'), and make a new key if someone else may have read it");
    }
    // Held in SecretText, not a plain vector, so that this buffer is wiped on return and on a
    // throw.
    const SecretText text{readWhole(path, kSmallFileMost, "secret key " + quotedPath(path))};
    return parseSecretKey(text.view(), toUtf8(path));
}

PublicKey readPublicKey(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = readWhole(path, kSmallFileMost, "key file " + quotedPath(path));
    return parsePublicKey(std::string(bytes.begin(), bytes.end()), toUtf8(path));
}

SignResult signPackage(const Package& package, const SecretKey& key, std::string_view keyName) {
    SignResult result;
    result.signature.keyId = key.publicKey().id();
    result.signature.signature = sign(key, package.manifestBytes);
    // Checked before the old signature file is touched, so a failure here leaves that file as it
    // was.
    if (!verify(key.publicKey(), package.manifestBytes, result.signature.signature)) {
        throw Error("the signature made with the key does not verify; the key file is damaged");
    }
    const std::filesystem::path file = package.folder / kSignatureFile;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        // The old signature is read only to report whose it was, and must be read before it is
        // replaced. One that cannot be read or parsed does not stop the signing; replacedKeyId
        // stays empty only when no earlier file was found.
        try {
            const std::vector<uint8_t> old = readWhole(file, kSmallFileMost, kSignatureFile);
            result.replacedKeyId = parseSignature(std::string(old.begin(), old.end()), kSignatureFile).keyId;
        } catch (const Error&) {
            result.replacedKeyId = "(unreadable)";
        }
    }
    replaceFile(file, signatureText(result.signature, keyName));
    return result;
}

}  // namespace Tolvar::package
