#pragma once

// Ed25519 keys and signatures (Ed25519.h), and the small text files that carry them. tolvar's
// own files are a few lines: comments that start with '#', and one line per value, a label and
// hexadecimal digits:
//
//   NAME.pub            # tolvar public key "NAME", key id 3f0c9a1b52e7d846
//                       ed25519-public <64 hex digits: the 32-byte public key>
//
//   NAME.key            # tolvar SECRET key "NAME", key id 3f0c9a1b52e7d846 ...
//   (mode 0600)         ed25519-secret <64 hex digits: the 32-byte private seed>
//                       ed25519-public <64 hex digits>
//
//   manifest.json.sig   # tolvar signature of manifest.json by key "NAME"
//                       ed25519-signature <16 hex digits: key id> <128 hex digits: R and S>
//
// A key file may instead be PEM, as OpenSSL writes keys (Pem.h): NAME.pub a "PUBLIC KEY",
// NAME.key an unencrypted "PRIVATE KEY". Either form is read wherever a key is.
//
// The key id is the first 8 bytes of the SHA-256 of the public key: short enough to read
// out, long enough that two keys of one bench never share it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tolvar::package {

struct PublicKey {
    std::array<uint8_t, 32> bytes{};
    /// 16 lowercase hexadecimal digits.
    std::string id() const;
    bool operator==(const PublicKey&) const = default;
};

/// A private seed and its public key. Its bytes are wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const std::array<uint8_t, 32>& seed, const PublicKey& publicKey) : seed_(seed), public_(publicKey) {}
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey();

    const std::array<uint8_t, 32>& seed() const { return seed_; }
    const PublicKey& publicKey() const { return public_; }

private:
    std::array<uint8_t, 32> seed_{};
    PublicKey public_;
};

using SignatureBytes = std::array<uint8_t, 64>;

/// Overwrites bytes that held secret key material.
void wipeSecret(std::span<uint8_t> bytes);

/// A new key from the system's strongest random source.
SecretKey generateKey();
/// The key whose private seed is `seed`, with its public key.
SecretKey secretKeyFromSeed(const std::array<uint8_t, 32>& seed);
/// The Ed25519 signature of `message`, of any length.
SignatureBytes sign(const SecretKey& key, std::span<const uint8_t> message);
/// Whether `signature` is `key`'s signature of `message`.
bool verify(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature);

// --- The files (each parse throws package::Error naming `fileName` and what is wrong) ----------

enum class KeyFormat {
    Tolvar,  // tolvar's own lines of hexadecimal digits
    Pem,     // PEM, as OpenSSL writes keys
};

std::string publicKeyText(const PublicKey& key, std::string_view name, KeyFormat format = KeyFormat::Tolvar);
std::string secretKeyText(const SecretKey& key, std::string_view name, KeyFormat format = KeyFormat::Tolvar);
/// Either form, told apart by the text.
PublicKey parsePublicKey(std::string_view text, const std::string& fileName);
/// Either form, told apart by the text. Also proves that the seed and a public key the file
/// carries belong together.
SecretKey parseSecretKey(std::string_view text, const std::string& fileName);

struct SignatureFile {
    std::string keyId;
    SignatureBytes signature{};
};

std::string signatureText(const SignatureFile& signature, std::string_view keyName);
SignatureFile parseSignature(std::string_view text, const std::string& fileName);

}  // namespace Tolvar::package
