#pragma once

// Ed25519 keys as OpenSSL and other tools write them: DER in a PEM block (RFC 7468),
//
//   -----BEGIN PUBLIC KEY-----     a SubjectPublicKeyInfo (RFC 8410): the 32-byte key
//   -----BEGIN PRIVATE KEY-----    an unencrypted PKCS#8 OneAsymmetricKey (RFC 5958, 8410): the
//                                  32-byte private key (the seed), and in version 2 the public
//                                  key beside it
//
// as `openssl genpkey -algorithm ed25519` and `openssl pkey -pubout` write them. Text before
// the block (a comment) is passed over, as OpenSSL does.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvar::package::pem {

using Key = std::array<uint8_t, 32>;

/// Whether `text` holds a PEM block: a line that starts "-----BEGIN ".
bool holdsPem(std::string_view text);

std::string publicKeyText(const Key& publicKey);
/// The text holds the secret: wipe it once written.
std::string privateKeyText(const Key& seed);

/// The key of the PEM "PUBLIC KEY" in `text`. Throws package::Error naming `fileName`.
Key readPublicKey(std::string_view text, const std::string& fileName);

struct PrivateKey {
    Key seed{};
    std::optional<Key> publicKey;  // when the file carries it (PKCS#8 version 2)
    ~PrivateKey();
};

/// The key of the PEM "PRIVATE KEY" in `text`; an encrypted one is refused. Throws
/// package::Error naming `fileName`.
PrivateKey readPrivateKey(std::string_view text, const std::string& fileName);

}  // namespace Tolvar::package::pem
