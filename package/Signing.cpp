#include "package/Signing.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "package/Digest.h"
#include "package/Error.h"

namespace Tolvar::package {

namespace {

struct SexpRelease {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;

/// The bytes of the value of `token` in `sexp`, left-padded to `size`: libgcrypt may hand a
/// value back without its leading zero bytes.
std::optional<std::vector<uint8_t>> tokenBytes(gcry_sexp_t sexp, const char* token, size_t size) {
    const Sexp found(gcry_sexp_find_token(sexp, token, 0));
    if (!found) return std::nullopt;
    size_t length = 0;
    const char* data = gcry_sexp_nth_data(found.get(), 1, &length);
    if (!data || length > size) return std::nullopt;
    std::vector<uint8_t> bytes(size - length, 0);
    bytes.insert(bytes.end(), data, data + length);
    return bytes;
}

Sexp messageSexp(std::span<const uint8_t> message) {
    // PureEdDSA over the message itself, as RFC 8032 defines Ed25519.
    gcry_sexp_t data = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    static_cast<int>(message.size()), message.data());
    return Sexp(data);
}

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
    gcry_sexp_t params = nullptr;
    gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
    const Sexp request(params);
    gcry_sexp_t pair = nullptr;
    if (const gcry_error_t error = gcry_pk_genkey(&pair, request.get())) {
        throw Error(std::string("cannot make a key: ") + gcry_strerror(error));
    }
    const Sexp keys(pair);
    const Sexp secret(gcry_sexp_find_token(keys.get(), "private-key", 0));
    auto seed = secret ? tokenBytes(secret.get(), "d", 32) : std::nullopt;
    const auto q = secret ? tokenBytes(secret.get(), "q", 32) : std::nullopt;
    if (!seed || !q) throw Error("cannot make a key: libgcrypt returned no Ed25519 key");
    std::array<uint8_t, 32> seedBytes{};
    PublicKey publicKey;
    std::copy(seed->begin(), seed->end(), seedBytes.begin());
    std::copy(q->begin(), q->end(), publicKey.bytes.begin());
    wipeSecret(*seed);
    SecretKey key(seedBytes, publicKey);
    wipeSecret(seedBytes);
    return key;
}

SignatureBytes sign(const SecretKey& key, std::span<const uint8_t> message) {
    initCrypto();
    // The seed goes into secure memory, so the key built from it lives there too.
    auto* seed = static_cast<uint8_t*>(gcry_malloc_secure(key.seed().size()));
    if (!seed) throw Error("cannot sign: out of secure memory");
    std::memcpy(seed, key.seed().data(), key.seed().size());
    gcry_sexp_t built = nullptr;
    gcry_sexp_build(&built, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                    static_cast<int>(key.publicKey().bytes.size()), key.publicKey().bytes.data(),
                    static_cast<int>(key.seed().size()), seed);
    wipeSecret({seed, key.seed().size()});
    gcry_free(seed);
    const Sexp secret(built);
    const Sexp data = messageSexp(message);
    gcry_sexp_t result = nullptr;
    if (const gcry_error_t error = gcry_pk_sign(&result, data.get(), secret.get())) {
        throw Error(std::string("cannot sign: ") + gcry_strerror(error));
    }
    const Sexp signature(result);
    const auto r = tokenBytes(signature.get(), "r", 32);
    const auto s = tokenBytes(signature.get(), "s", 32);
    if (!r || !s) throw Error("cannot sign: libgcrypt returned no Ed25519 signature");
    SignatureBytes bytes{};
    std::copy(r->begin(), r->end(), bytes.begin());
    std::copy(s->begin(), s->end(), bytes.begin() + 32);
    return bytes;
}

bool verify(const PublicKey& key, std::span<const uint8_t> message, const SignatureBytes& signature) {
    initCrypto();
    gcry_sexp_t built = nullptr;
    gcry_sexp_build(&built, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                    static_cast<int>(key.bytes.size()), key.bytes.data());
    const Sexp publicKey(built);
    built = nullptr;
    gcry_sexp_build(&built, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                    signature.data() + 32);
    const Sexp sig(built);
    const Sexp data = messageSexp(message);
    return publicKey && sig && data && gcry_pk_verify(sig.get(), data.get(), publicKey.get()) == 0;
}

std::string publicKeyText(const PublicKey& key, std::string_view name) {
    return "# tolvar public key " + quotedName(name) + ", key id " + key.id() +
           "\n# Trust it: copy this file into the trusted-keys folder of tolvar's configuration.\n"
           "ed25519-public " + hexText(key.bytes) + "\n";
}

std::string secretKeyText(const SecretKey& key, std::string_view name) {
    return "# tolvar SECRET key " + quotedName(name) + ", key id " + key.publicKey().id() +
           "\n# Whoever reads this file can sign packages that benches trusting the key install.\n"
           "ed25519-secret " + hexText(key.seed()) + "\ned25519-public " + hexText(key.publicKey().bytes) + "\n";
}

PublicKey parsePublicKey(std::string_view text, const std::string& fileName) {
    const auto lines = valueLines(text);
    const auto bytes = labelled<32>(lines, "ed25519-public");
    if (!bytes || lines.size() != 1) {
        throw Error("'" + fileName + "' is not a tolvar public key: it needs one line 'ed25519-public' "
                    "followed by 64 hexadecimal digits; copy the .pub file that 'tolvar package keygen' wrote");
    }
    return PublicKey{*bytes};
}

SecretKey parseSecretKey(std::string_view text, const std::string& fileName) {
    const auto lines = valueLines(text);
    auto seed = labelled<32>(lines, "ed25519-secret");
    const auto publicBytes = labelled<32>(lines, "ed25519-public");
    if (!seed || !publicBytes || lines.size() != 2) {
        if (seed) wipeSecret(*seed);
        throw Error("'" + fileName + "' is not a tolvar secret key: it needs the lines 'ed25519-secret' and "
                    "'ed25519-public', each followed by 64 hexadecimal digits, as 'tolvar package keygen' wrote them");
    }
    SecretKey key(*seed, PublicKey{*publicBytes});
    wipeSecret(*seed);
    static constexpr uint8_t kProbe[] = {'t', 'o', 'l', 'v', 'a', 'r'};
    if (!verify(key.publicKey(), kProbe, sign(key, kProbe))) {
        throw Error("'" + fileName + "' is damaged: its secret and public halves do not belong together; "
                    "use the file as 'tolvar package keygen' wrote it");
    }
    return key;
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
