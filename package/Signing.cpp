#include "package/Signing.h"

#include <gcrypt.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "package/Digest.h"
#include "package/Ed25519.h"
#include "package/Error.h"
#include "package/Pem.h"

namespace Tolvar::package {

namespace {

/// The value lines of a key or signature file, split into fields; comments and blank lines
/// dropped, whatever line ends the file was saved with.
std::vector<std::vector<std::string_view>> valueLines(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const size_t stop = std::min(line.find_first_of(" \t\r"), line.size());
            fields.push_back(line.substr(0, stop));
            line.remove_prefix(stop);
        }
        if (!fields.empty() && fields.front().front() != '#') lines.push_back(std::move(fields));
    }
    return lines;
}

/// The hexadecimal value of the one line labelled `label`.
template <size_t N>
std::optional<std::array<uint8_t, N>> labelled(const std::vector<std::vector<std::string_view>>& lines,
                                               std::string_view label) {
    std::optional<std::array<uint8_t, N>> value;
    for (const auto& fields : lines) {
        if (fields.front() != label) continue;
        if (value || fields.size() != 2) return std::nullopt;
        const auto bytes = parseHex(fields[1], N);
        if (!bytes) return std::nullopt;
        value.emplace();
        std::copy(bytes->begin(), bytes->end(), value->begin());
    }
    return value;
}

std::string quotedName(std::string_view name) {
    // A name is one line of a comment: no line end may break out of it.
    std::string text(name);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return '"' + text + '"';
}

}  // namespace

std::string PublicKey::id() const {
    const Sha256 digest = sha256(bytes);
    return hexText(std::span(digest).first(8));
}

void wipeSecret(std::span<uint8_t> bytes) {
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

SecretKey::~SecretKey() { wipeSecret(seed_); }

SecretKey generateKey() {
    initCrypto();
    auto* seed = static_cast<uint8_t*>(gcry_malloc_secure(32));
    if (!seed) throw Error("cannot make a key: out of secure memory");
    std::array<uint8_t, 32> bytes{};
    gcry_randomize(seed, 32, GCRY_VERY_STRONG_RANDOM);
    std::copy_n(seed, 32, bytes.begin());
    wipeSecret({seed, 32});
    gcry_free(seed);
    const SecretKey key = secretKeyFromSeed(bytes);
    wipeSecret(bytes);
    return key;
}

SecretKey secretKeyFromSeed(const std::array<uint8_t, 32>& seed) {
    return SecretKey(seed, PublicKey{ed25519::publicKeyOf(seed)});
}

SignatureBytes sign(const SecretKey& key, std::span<const uint8_t> message) {
    return ed25519::sign(key.seed(), message);
}

bool verify(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature) {
    return ed25519::verify(key.bytes, message, signature);
}

std::string publicKeyText(const PublicKey& key, std::string_view name, KeyFormat format) {
    if (format == KeyFormat::Pem) return pem::publicKeyText(key.bytes);
    return "# tolvar public key " + quotedName(name) + ", key id " + key.id() +
           "\n# Trust it: copy this file into the trusted-keys folder of tolvar's configuration.\n"
           "ed25519-public " + hexText(key.bytes) + "\n";
}

std::string secretKeyText(const SecretKey& key, std::string_view name, KeyFormat format) {
    if (format == KeyFormat::Pem) return pem::privateKeyText(key.seed());
    return "# tolvar SECRET key " + quotedName(name) + ", key id " + key.publicKey().id() +
           "\n# Whoever reads this file can sign packages that benches trusting the key install.\n"
           "ed25519-secret " + hexText(key.seed()) + "\ned25519-public " + hexText(key.publicKey().bytes) + "\n";
}

PublicKey parsePublicKey(std::string_view text, const std::string& fileName) {
    if (pem::holdsPem(text)) return PublicKey{pem::readPublicKey(text, fileName)};
    const auto lines = valueLines(text);
    const auto bytes = labelled<32>(lines, "ed25519-public");
    if (!bytes || lines.size() != 1) {
        throw Error("'" + fileName + "' is not a tolvar public key: it needs one line 'ed25519-public' "
                    "followed by 64 hexadecimal digits; copy the .pub file that 'tolvar package keygen' wrote, or "
                    "an Ed25519 'PUBLIC KEY' in PEM as 'openssl pkey -pubout' writes it");
    }
    return PublicKey{*bytes};
}

SecretKey parseSecretKey(std::string_view text, const std::string& fileName) {
    std::optional<PublicKey> stated;
    std::optional<SecretKey> key;
    if (pem::holdsPem(text)) {
        const pem::PrivateKey read = pem::readPrivateKey(text, fileName);
        key = secretKeyFromSeed(read.seed);
        if (read.publicKey) stated = PublicKey{*read.publicKey};
    } else {
        const auto lines = valueLines(text);
        auto seed = labelled<32>(lines, "ed25519-secret");
        const auto publicBytes = labelled<32>(lines, "ed25519-public");
        if (!seed || !publicBytes || lines.size() != 2) {
            if (seed) wipeSecret(*seed);
            throw Error("'" + fileName + "' is not a tolvar secret key: it needs the lines 'ed25519-secret' and "
                        "'ed25519-public', each followed by 64 hexadecimal digits, as 'tolvar package keygen' wrote "
                        "them; or an unencrypted Ed25519 'PRIVATE KEY' in PEM as 'openssl genpkey' writes it");
        }
        key = secretKeyFromSeed(*seed);
        wipeSecret(*seed);
        stated = PublicKey{*publicBytes};
    }
    if (stated && !(*stated == key->publicKey())) {
        throw Error("'" + fileName + "' is damaged: its secret and public halves do not belong together; "
                    "use the file as it was written when the key was made");
    }
    return *key;
}

std::string signatureText(const SignatureFile& signature, std::string_view keyName) {
    return "# tolvar signature of manifest.json by key " + quotedName(keyName) + "\ned25519-signature " +
           signature.keyId + " " + hexText(signature.signature) + "\n";
}

SignatureFile parseSignature(std::string_view text, const std::string& fileName) {
    const auto lines = valueLines(text);
    const bool shaped = lines.size() == 1 && lines[0].size() == 3 && lines[0][0] == "ed25519-signature";
    const auto id = shaped ? parseHex(lines[0][1], 8) : std::nullopt;
    const auto bytes = shaped ? parseHex(lines[0][2], 64) : std::nullopt;
    if (!id || !bytes) {
        throw Error("'" + fileName + "' is not a tolvar signature: it needs one line 'ed25519-signature', "
                    "a key id of 16 hexadecimal digits and a signature of 128; sign the package again");
    }
    SignatureFile signature;
    signature.keyId = hexText(*id);
    std::copy(bytes->begin(), bytes->end(), signature.signature.begin());
    return signature;
}

}  // namespace Tolvar::package
