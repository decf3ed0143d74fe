// Signing and checking manifests of any size up to the largest, and reading the key and
// signature files a package or a bench may carry.
//
// Input: [3 bytes: message length, little-endian, taken modulo 1 MiB + 1][32 bytes: private
// seed][pattern...]. The message is the pattern repeated to its length (zeros when there is
// none), so that a small input makes a manifest of up to 1 MiB.
//
// Whatever the input: the signature of the message verifies, and no longer does once one bit of
// the message or of the signature is flipped; where libgcrypt's own Ed25519 takes the message
// (65,472 bytes and less), the signature is the one it makes, and it accepts it. The pattern read
// as a public key, a secret key or a signature file ends in a key or a package::Error, never
// another exception; and as a public key and a signature, checking the message with them never
// fails in any other way than by saying no.

#include <gcrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "package/Error.h"
#include "package/Package.h"
#include "package/Signing.h"

namespace {

using namespace Tolvar::package;

constexpr size_t kLibgcryptMost = 65472;  // the longest message libgcrypt's own signing takes

[[noreturn]] void fail(const std::string& what, size_t size) {
    std::fprintf(stderr, "%s (a message of %zu bytes)\n", what.c_str(), size);
    std::abort();
}

/// libgcrypt's own Ed25519 signature of `message`, and whether libgcrypt accepts `signature`.
SignatureBytes libgcryptSignature(const SecretKey& key, const std::vector<uint8_t>& message,
                                  const SignatureBytes& signature, bool& accepted) {
    gcry_sexp_t secret = nullptr;
    gcry_sexp_t publicKey = nullptr;
    gcry_sexp_t data = nullptr;
    gcry_sexp_t result = nullptr;
    gcry_sexp_t given = nullptr;
    gcry_sexp_build(&secret, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                    key.publicKey().bytes.data(), 32, key.seed().data());
    gcry_sexp_build(&publicKey, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                    key.publicKey().bytes.data());
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    static_cast<int>(message.size()), message.data());
    gcry_sexp_build(&given, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                    signature.data() + 32);
    SignatureBytes made{};
    if (gcry_pk_sign(&result, data, secret) != 0) fail("libgcrypt's own signing failed", message.size());
    for (const auto& [token, at] : {std::pair{"r", 0}, std::pair{"s", 32}}) {
        gcry_sexp_t found = gcry_sexp_find_token(result, token, 0);
        size_t length = 0;
        const char* bytes = found ? gcry_sexp_nth_data(found, 1, &length) : nullptr;
        if (!bytes || length > 32) fail("libgcrypt's own signature has no r or s", message.size());
        std::copy(bytes, bytes + length, made.begin() + at + static_cast<int>(32 - length));
        gcry_sexp_release(found);
    }
    accepted = gcry_pk_verify(given, data, publicKey) == 0;
    for (gcry_sexp_t sexp : {secret, publicKey, data, result, given}) gcry_sexp_release(sexp);
    return made;
}

template <typename Parse>
void parseOnly(Parse parse, std::string_view text) {
    try {
        parse(text);
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 35) return 0;
    const size_t length = (data[0] | data[1] << 8 | data[2] << 16) % (kManifestMost + 1);
    std::array<uint8_t, 32> seed{};
    std::copy(data + 3, data + 35, seed.begin());
    const std::span<const uint8_t> pattern(data + 35, size - 35);
    std::vector<uint8_t> message(length, 0);
    if (!pattern.empty()) {
        for (size_t i = 0; i < length; ++i) message[i] = pattern[i % pattern.size()];
    }

    const SecretKey key = secretKeyFromSeed(seed);
    const SignatureBytes signature = sign(key, message);
    if (!verify(key.publicKey(), message, signature)) fail("a signature does not verify", length);
    if (length <= kLibgcryptMost) {
        bool accepted = false;
        if (libgcryptSignature(key, message, signature, accepted) != signature) {
            fail("the signature is not the one libgcrypt's own Ed25519 makes", length);
        }
        if (!accepted) fail("libgcrypt's own Ed25519 refuses the signature", length);
    }
    const size_t bit = (size * 131 + data[3]) % (8 * (length + 64));
    if (bit < 8 * length) {
        message[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        if (verify(key.publicKey(), message, signature)) fail("a changed message verifies", length);
        message[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    } else {
        SignatureBytes changed = signature;
        changed[bit / 8 - length] ^= static_cast<uint8_t>(1u << (bit % 8));
        if (verify(key.publicKey(), message, changed)) fail("a changed signature verifies", length);
    }

    const std::string_view text(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    parseOnly([](std::string_view t) { parsePublicKey(t, "k.pub"); }, text);
    parseOnly([](std::string_view t) { parseSecretKey(t, "k.key"); }, text);
    parseOnly([](std::string_view t) { parseSignature(t, "manifest.json.sig"); }, text);
    if (pattern.size() >= 96) {
        PublicKey anyKey;
        SignatureBytes anySignature{};
        std::copy(pattern.begin(), pattern.begin() + 32, anyKey.bytes.begin());
        std::copy(pattern.begin() + 32, pattern.begin() + 96, anySignature.begin());
        verify(anyKey, message, anySignature);
    }
    return 0;
}
