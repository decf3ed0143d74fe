#include "package/Pem.h"

#include <algorithm>
#include <span>
#include <vector>

#include "package/Error.h"
#include "package/Signing.h"

namespace Tolvar::package::pem {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The DER of the AlgorithmIdentifier of Ed25519, the OID 1.3.101.112 without parameters.
constexpr uint8_t kEd25519[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};

/// Bytes that may hold a secret, wiped when they go.
struct Bytes {
    std::vector<uint8_t> data;
    ~Bytes() { wipeSecret(data); }
};

std::string base64Lines(std::span<const uint8_t> bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (left > 1) group |= uint32_t{bytes[i + 1]} << 8;
        if (left > 2) group |= bytes[i + 2];
        for (size_t j = 0; j < 4; ++j) text.push_back(j <= left ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
        if (text.size() % 65 == 64) text.push_back('\n');
    }
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

std::string armored(std::string_view label, std::span<const uint8_t> der) {
    return "-----BEGIN " + std::string(label) + "-----\n" + base64Lines(der) + "-----END " + std::string(label) +
           "-----\n";
}

/// Appends the bytes that `text` spells in base64 to `out`; false when it is not base64.
bool appendBase64(std::string_view text, std::vector<uint8_t>& out) {
    uint32_t group = 0;
    int count = 0;
    int padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const char* at = std::find(kAlphabet, kAlphabet + 64, c);
        if (at == kAlphabet + 64 || padding > 0) return false;
        group = group << 6 | static_cast<uint32_t>(at - kAlphabet);
        if (++count == 4) {
            out.insert(out.end(), {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                                   static_cast<uint8_t>(group)});
            group = 0;
            count = 0;
        }
    }
    // What is left is one group of two or three characters, padded to four.
    if (count == 0) return padding == 0;
    if (count == 1 || count + padding != 4) return false;
    group <<= 6 * (4 - count);
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (count == 3) out.push_back(static_cast<uint8_t>(group >> 8));
    return true;
}

struct Block {
    enum class State { None, Damaged, Whole } state = State::None;
    std::string label;
    bool encrypted = false;  // RFC 1421 headers: a key encrypted in OpenSSL's old way
    Bytes der;
};

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

/// The first PEM block of `text`.
Block firstBlock(std::string_view text) {
    Block block;
    Bytes base64;
    std::string end;
    while (!text.empty()) {
        const size_t stop = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, stop));
        text.remove_prefix(std::min(stop + 1, text.size()));
        if (block.state == Block::State::None) {
            if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() > 16) {
                block.state = Block::State::Damaged;
                block.label = std::string(line.substr(11, line.size() - 16));
                end = "-----END " + block.label + "-----";
            }
            continue;
        }
        if (line == end) {
            std::string_view encoded(reinterpret_cast<const char*>(base64.data.data()), base64.data.size());
            if (appendBase64(encoded, block.der.data)) block.state = Block::State::Whole;
            return block;
        }
        if (line.find(':') != std::string_view::npos) {
            block.encrypted = true;
            continue;
        }
        base64.data.insert(base64.data.end(), line.begin(), line.end());
    }
    return block;
}

/// One DER element: its tag and its content.
struct Element {
    uint8_t tag = 0;
    std::span<const uint8_t> content;
};

/// The DER element at the start of `bytes`, which moves past it; none when it is not one.
std::optional<Element> next(std::span<const uint8_t>& bytes) {
    if (bytes.size() < 2) return std::nullopt;
    size_t length = bytes[1];
    size_t header = 2;
    if (length & 0x80) {
        // The long form, in as few bytes as it takes: one or two for anything a key holds.
        const size_t digits = length & 0x7F;
        if (digits == 0 || digits > 2 || bytes.size() < 2 + digits || bytes[2] == 0) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < digits; ++i) length = length << 8 | bytes[2 + i];
        if (length < 0x80) return std::nullopt;
        header += digits;
    }
    if (bytes.size() - header < length) return std::nullopt;
    const Element element{bytes[0], bytes.subspan(header, length)};
    bytes = bytes.subspan(header + length);
    return element;
}

bool isEd25519(const Element& algorithm) {
    return algorithm.tag == 0x30 && algorithm.content.size() == sizeof kEd25519 - 2 &&
           std::equal(algorithm.content.begin(), algorithm.content.end(), kEd25519 + 2);
}

/// The public key of a SubjectPublicKeyInfo: SEQUENCE { algorithm, BIT STRING key }.
std::optional<Key> publicKeyOf(std::span<const uint8_t> der) {
    const auto info = next(der);
    if (!info || info->tag != 0x30 || !der.empty()) return std::nullopt;
    std::span<const uint8_t> fields = info->content;
    const auto algorithm = next(fields);
    const auto bits = next(fields);
    // A BIT STRING with no unused bits: 0x00, then the key.
    if (!algorithm || !isEd25519(*algorithm) || !bits || bits->tag != 0x03 || bits->content.size() != 33 ||
        bits->content[0] != 0 || !fields.empty()) {
        return std::nullopt;
    }
    Key key{};
    std::copy(bits->content.begin() + 1, bits->content.end(), key.begin());
    return key;
}

/// The keys of a OneAsymmetricKey: SEQUENCE { version 0 or 1, algorithm, OCTET STRING {
/// OCTET STRING seed }, [0] attributes (optional), [1] public key (version 1 only, optional) }.
bool readPrivate(std::span<const uint8_t> der, PrivateKey& key) {
    const auto outer = next(der);
    if (!outer || outer->tag != 0x30 || !der.empty()) return false;
    std::span<const uint8_t> fields = outer->content;
    const auto version = next(fields);
    const auto algorithm = next(fields);
    const auto wrapped = next(fields);
    if (!version || version->tag != 0x02 || version->content.size() != 1 || version->content[0] > 1 || !algorithm ||
        !isEd25519(*algorithm) || !wrapped || wrapped->tag != 0x04) {
        return false;
    }
    std::span<const uint8_t> inner = wrapped->content;
    const auto seed = next(inner);
    if (!seed || seed->tag != 0x04 || seed->content.size() != 32 || !inner.empty()) return false;
    std::copy(seed->content.begin(), seed->content.end(), key.seed.begin());
    auto field = next(fields);
    if (field && field->tag == 0xA0) field = next(fields);
    if (field && field->tag == 0x81 && version->content[0] == 1 && field->content.size() == 33 &&
        field->content[0] == 0) {
        key.publicKey.emplace();
        std::copy(field->content.begin() + 1, field->content.end(), key.publicKey->begin());
        field = next(fields);
    }
    return !field && fields.empty();
}

std::string quoted(const std::string& fileName) { return "'" + fileName + "'"; }

/// The block of `text` that should be a key; throws for one that is not whole.
Block keyBlock(std::string_view text, const std::string& fileName) {
    Block block = firstBlock(text);
    if (block.state != Block::State::Whole) {
        throw Error(quoted(fileName) + " holds no whole PEM block: its '-----BEGIN' line has no matching '-----END' "
                    "line, or the base64 between them is damaged; copy the key file again");
    }
    return block;
}

}  // namespace

PrivateKey::~PrivateKey() { wipeSecret(seed); }

bool holdsPem(std::string_view text) {
    return text.starts_with("-----BEGIN ") || text.find("\n-----BEGIN ") != std::string_view::npos;
}

std::string publicKeyText(const Key& publicKey) {
    std::vector<uint8_t> der(kEd25519, kEd25519 + sizeof kEd25519);
    der.insert(der.end(), {0x03, 0x21, 0x00});
    der.insert(der.end(), publicKey.begin(), publicKey.end());
    der.insert(der.begin(), {0x30, static_cast<uint8_t>(der.size())});
    return armored("PUBLIC KEY", der);
}

std::string privateKeyText(const Key& seed) {
    Bytes der;
    der.data = {0x30, 0x2E, 0x02, 0x01, 0x00};
    der.data.insert(der.data.end(), kEd25519, kEd25519 + sizeof kEd25519);
    der.data.insert(der.data.end(), {0x04, 0x22, 0x04, 0x20});
    der.data.insert(der.data.end(), seed.begin(), seed.end());
    return armored("PRIVATE KEY", der.data);
}

Key readPublicKey(std::string_view text, const std::string& fileName) {
    const Block block = keyBlock(text, fileName);
    if (block.label == "PRIVATE KEY" || block.label == "ENCRYPTED PRIVATE KEY") {
        throw Error(quoted(fileName) + " is a private key, which a bench must never hold: trust its public half, as "
                    "'openssl pkey -in " + fileName + " -pubout -out NAME.pub' writes it");
    }
    if (block.label != "PUBLIC KEY") {
        throw Error(quoted(fileName) + " holds a PEM '" + block.label + "', not a public key: a trusted key is an "
                    "Ed25519 'PUBLIC KEY' as 'openssl pkey -pubout' writes it, or the .pub file of 'tolvar package "
                    "keygen'");
    }
    const auto key = publicKeyOf(block.der.data);
    if (!key) {
        throw Error(quoted(fileName) + " holds a 'PUBLIC KEY' that is no Ed25519 key, or is damaged; packages are "
                    "signed with Ed25519 keys ('openssl genpkey -algorithm ed25519')");
    }
    return *key;
}

PrivateKey readPrivateKey(std::string_view text, const std::string& fileName) {
    const Block block = keyBlock(text, fileName);
    if (block.label == "ENCRYPTED PRIVATE KEY" || (block.encrypted && block.label.ends_with("PRIVATE KEY"))) {
        throw Error(quoted(fileName) + " is encrypted with a passphrase, which tolvar does not ask for: write it out "
                    "unencrypted ('openssl pkey -in " + fileName +
                    " -out NAME.key') and keep that file private ('chmod 600')");
    }
    if (block.label == "PUBLIC KEY") {
        throw Error(quoted(fileName) + " is a public key: sign with the private key that belongs to it (its PEM "
                    "'PRIVATE KEY', or the .key file of 'tolvar package keygen')");
    }
    if (block.label != "PRIVATE KEY") {
        throw Error(quoted(fileName) + " holds a PEM '" + block.label + "', not a private key: sign with an "
                    "unencrypted PKCS#8 'PRIVATE KEY' of Ed25519, as 'openssl genpkey -algorithm ed25519' writes it, "
                    "or the .key file of 'tolvar package keygen'");
    }
    PrivateKey key;
    if (!readPrivate(block.der.data, key)) {
        throw Error(quoted(fileName) + " holds a 'PRIVATE KEY' that is no Ed25519 key, or is damaged; make one with "
                    "'openssl genpkey -algorithm ed25519'");
    }
    return key;
}

}  // namespace Tolvar::package::pem
