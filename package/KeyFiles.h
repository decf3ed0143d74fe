#pragma once

// Keys and signatures as files: keygen's pair of files, reading them back, and signing a
// package (manifest.json.sig). The formats are those of Signing.h.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package/Package.h"
#include "package/Signing.h"

namespace Tolvar::package {

inline constexpr uint64_t kSmallFileMost = 64 << 10;  // a key or signature file is a few lines

struct KeyPairFiles {
    std::filesystem::path secretFile;  // base + ".key"
    std::filesystem::path publicFile;  // base + ".pub"
    PublicKey publicKey;
};

/// Makes a new key and writes `base`.key (the secret, readable by the user alone from the
/// moment it exists) and `base`.pub, in tolvar's own form or in PEM as OpenSSL writes keys.
/// Refuses to replace either file; reads both back before it returns. Throws package::Error.
KeyPairFiles makeKeyPair(const std::filesystem::path& base, KeyFormat format = KeyFormat::Tolvar);

/// The secret key in `path`; refused when other users may read the file.
SecretKey readSecretKey(const std::filesystem::path& path);
PublicKey readPublicKey(const std::filesystem::path& path);

/// The name a key goes by: its file's name without ".key", ".pub" or ".pem".
std::string keyName(const std::filesystem::path& keyFile);

struct SignResult {
    SignatureFile signature;
    std::optional<std::string> replacedKeyId;  // the key of the signature it replaced
};

/// Signs the manifest of `package`, as it was loaded and checked, with `key`, proves the
/// signature, and writes manifest.json.sig beside it in one step, replacing any signature.
SignResult signPackage(const Package& package, const SecretKey& key, std::string_view keyName);

}  // namespace Tolvar::package
