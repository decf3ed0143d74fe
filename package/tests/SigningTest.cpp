#include <gtest/gtest.h>

#include <gcrypt.h>

#include "package/Digest.h"
#include "package/Error.h"
#include "package/Package.h"
#include "package/Signing.h"

namespace Tolvar::package {

namespace {

template <size_t N>
std::array<uint8_t, N> bytes(std::string_view hex) {
    const auto parsed = parseHex(hex, N);
    EXPECT_TRUE(parsed) << hex;
    std::array<uint8_t, N> result{};
    if (parsed) std::copy(parsed->begin(), parsed->end(), result.begin());
    return result;
}

std::string refusal(void (*parse)(const std::string&), const std::string& text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(accepted)";
}

std::span<const uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// The signature libgcrypt's own Ed25519 makes, which takes a message of at most 65,472 bytes
/// (libgcrypt 1.10): a longer one aborts the process.
SignatureBytes libgcryptSignature(const SecretKey& key, std::span<const uint8_t> message) {
    gcry_sexp_t secret = nullptr;
    gcry_sexp_t data = nullptr;
    gcry_sexp_t result = nullptr;
    gcry_sexp_build(&secret, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                    key.publicKey().bytes.data(), 32, key.seed().data());
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    static_cast<int>(message.size()), message.data());
    EXPECT_EQ(gcry_pk_sign(&result, data, secret), 0u);
    SignatureBytes signature{};
    for (const auto& [token, at] : {std::pair{"r", 0}, std::pair{"s", 32}}) {
        gcry_sexp_t found = gcry_sexp_find_token(result, token, 0);
        size_t length = 0;
        const char* bytes = gcry_sexp_nth_data(found, 1, &length);
        std::copy(bytes, bytes + length, signature.begin() + at + (32 - static_cast<int>(length)));
        gcry_sexp_release(found);
    }
    gcry_sexp_release(result);
    gcry_sexp_release(data);
    gcry_sexp_release(secret);
    return signature;
}

std::vector<uint8_t> message(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return bytes;
}

// RFC 8032's test vector 1, as `openssl pkey` writes its two halves.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kPrivatePem1 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kPublicPem1 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

std::string pemBlock(const std::string& label, const std::string& base64) {
    return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
}

}  // namespace

TEST(Digest, sha256_of_known_texts) {
    EXPECT_EQ(hexText(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexText(sha256(span("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Signing, ed25519_gives_and_accepts_the_signatures_of_rfc_8032) {
    // Test vectors 1 and 2 of RFC 8032, section 7.1: any other Ed25519 implementation makes and
    // checks these same signatures.
    struct {
        const char* seed;
        const char* publicKey;
        std::vector<uint8_t> message;
        const char* signature;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        const PublicKey publicKey{bytes<32>(v.publicKey)};
        const SecretKey key(bytes<32>(v.seed), publicKey);
        const SignatureBytes signature = sign(key, v.message);
        EXPECT_EQ(hexText(signature), v.signature);
        EXPECT_TRUE(verify(publicKey, v.message, signature));
        std::vector<uint8_t> changed = v.message;
        changed.push_back(0);
        EXPECT_FALSE(verify(publicKey, changed, signature));
        SignatureBytes flipped = signature;
        flipped[40] ^= 0x01;
        EXPECT_FALSE(verify(publicKey, v.message, flipped));
    }
}

TEST(Signing, messages_of_any_length_sign_as_libgcrypt_itself_signs_those_it_takes) {
    const SecretKey key = generateKey();
    for (size_t size : {0, 1, 1000, 65472}) {
        const std::vector<uint8_t> bytes = message(size);
        EXPECT_EQ(hexText(sign(key, bytes)), hexText(libgcryptSignature(key, bytes))) << size << " bytes";
    }
    // Beyond what libgcrypt's own signing takes, up to the largest manifest: every byte is
    // proven, the last as much as the first.
    for (size_t size : {size_t{65473}, size_t{65536}, size_t{300000}, size_t{kManifestMost}}) {
        std::vector<uint8_t> bytes = message(size);
        const SignatureBytes signature = sign(key, bytes);
        EXPECT_TRUE(verify(key.publicKey(), bytes, signature)) << size << " bytes";
        bytes.back() ^= 0x01;
        EXPECT_FALSE(verify(key.publicKey(), bytes, signature)) << size << " bytes";
        bytes.back() ^= 0x01;
        bytes.front() ^= 0x80;
        EXPECT_FALSE(verify(key.publicKey(), bytes, signature)) << size << " bytes";
    }
}

TEST(Signing, a_signature_written_another_way_or_a_key_off_the_curve_never_verifies) {
    const PublicKey publicKey{bytes<32>(kPublic1)};
    const SecretKey key(bytes<32>(kSeed1), publicKey);
    const SignatureBytes signature = sign(key, {});
    ASSERT_TRUE(verify(publicKey, {}, signature));
    // S + L, the group order: the same signature to the curve's arithmetic, but not the one way
    // to write it.
    const std::array<uint8_t, 32> order = bytes<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    SignatureBytes other = signature;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = other[32 + i] + order[i] + carry;
        other[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify(publicKey, {}, other));
    // y = 2 is on no point of the curve.
    PublicKey offCurve{};
    offCurve.bytes[0] = 2;
    EXPECT_FALSE(verify(offCurve, {}, signature));
    EXPECT_FALSE(verify(PublicKey{}, {}, SignatureBytes{}));
}

TEST(Signing, pem_keys_read_and_write_as_openssl_writes_them) {
    const SecretKey key = parseSecretKey(kPrivatePem1, "k.pem");
    EXPECT_EQ(hexText(key.seed()), kSeed1);
    EXPECT_EQ(hexText(key.publicKey().bytes), kPublic1);
    EXPECT_EQ(hexText(parsePublicKey(kPublicPem1, "k.pub").bytes), kPublic1);
    EXPECT_EQ(secretKeyText(key, "k", KeyFormat::Pem), kPrivatePem1);
    EXPECT_EQ(publicKeyText(key.publicKey(), "k", KeyFormat::Pem), kPublicPem1);
    // A comment before the block, CR LF line ends.
    std::string crlf = "Ed25519 key of line 3\r\n";
    for (const char* c = kPublicPem1; *c; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
    EXPECT_EQ(hexText(parsePublicKey(crlf, "k.pub").bytes), kPublic1);
    // PKCS#8 version 2 carries the public key too, which must be the seed's.
    const std::string withPublic = pemBlock("PRIVATE KEY",
                                            "MFECAQEwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                            "gSEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(parseSecretKey(withPublic, "k.pem").publicKey(), key.publicKey());
    const std::string mismatched = pemBlock("PRIVATE KEY",
                                            "MFECAQEwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                            "gSEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
    const auto secretKey = [](const std::string& text) { parseSecretKey(text, "k.pem"); };
    EXPECT_EQ(refusal(secretKey, mismatched).rfind("'k.pem' is damaged: its secret and public halves", 0), 0u);

    // A new key in PEM reads back as the same key.
    const SecretKey fresh = generateKey();
    EXPECT_EQ(parseSecretKey(secretKeyText(fresh, "n", KeyFormat::Pem), "n.key").seed(), fresh.seed());
    EXPECT_EQ(parsePublicKey(publicKeyText(fresh.publicKey(), "n", KeyFormat::Pem), "n.pub"), fresh.publicKey());
}

TEST(Signing, pem_files_that_are_no_ed25519_key_of_their_kind_are_refused_by_name) {
    const auto secretKey = [](const std::string& text) { parseSecretKey(text, "k.pem"); };
    const auto publicKey = [](const std::string& text) { parsePublicKey(text, "k.pem"); };
    const std::string x25519 =
        pemBlock("PRIVATE KEY", "MC4CAQAwBQYDK2VuBCIEIFjRE2Xji5a+T4hCPwN6+tv/RpRC6zDG+kD4sCZ8VaVS");
    const std::string body = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g";
    struct Case {
        void (*parse)(const std::string&);
        std::string text;
        const char* message;
    } cases[] = {
        {secretKey, x25519, "'k.pem' holds a 'PRIVATE KEY' that is no Ed25519 key, or is damaged"},
        {secretKey, pemBlock("ENCRYPTED PRIVATE KEY", body), "'k.pem' is encrypted with a passphrase"},
        {secretKey, "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + body + "\n-----END PRIVATE KEY-----\n",
         "'k.pem' is encrypted with a passphrase"},
        {secretKey, kPublicPem1, "'k.pem' is a public key: sign with the private key that belongs to it"},
        {secretKey, pemBlock("RSA PRIVATE KEY", body), "'k.pem' holds a PEM 'RSA PRIVATE KEY', not a private key"},
        {secretKey, "-----BEGIN PRIVATE KEY-----\n" + body + "\n", "'k.pem' holds no whole PEM block"},
        {secretKey, pemBlock("PRIVATE KEY", body.substr(1)), "'k.pem' holds no whole PEM block"},
        {secretKey, pemBlock("PRIVATE KEY", body + "AAAA"), "'k.pem' holds a 'PRIVATE KEY' that is no Ed25519 key"},
        {publicKey, kPrivatePem1, "'k.pem' is a private key, which a bench must never hold"},
        {publicKey, pemBlock("CERTIFICATE", body), "'k.pem' holds a PEM 'CERTIFICATE', not a public key"},
        {publicKey, pemBlock("PUBLIC KEY", body), "'k.pem' holds a 'PUBLIC KEY' that is no Ed25519 key"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.parse, c.text).rfind(c.message, 0), 0u) << refusal(c.parse, c.text);
}

TEST(Signing, a_new_key_signs_and_its_files_read_back) {
    const SecretKey key = generateKey();
    EXPECT_NE(generateKey().publicKey(), key.publicKey());
    const std::string message = "{\"schema\": 1}";
    const SignatureBytes signature = sign(key, span(message));
    EXPECT_TRUE(verify(key.publicKey(), span(message), signature));
    EXPECT_FALSE(verify(generateKey().publicKey(), span(message), signature));

    const std::string publicText = publicKeyText(key.publicKey(), "line 3");
    EXPECT_EQ(publicText.rfind("# tolvar public key \"line 3\", key id " + key.publicKey().id() + "\n", 0), 0u);
    EXPECT_EQ(parsePublicKey(publicText, "line-3.pub"), key.publicKey());
    const std::string secretText = secretKeyText(key, "line 3");
    EXPECT_NE(secretText.find("ed25519-secret " + hexText(key.seed()) + "\n"), std::string::npos);
    EXPECT_EQ(parseSecretKey(secretText, "line-3.key").seed(), key.seed());
    // Saved on Windows, with CR LF line ends and a trailing blank line.
    std::string crlf;
    for (char c : publicText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parsePublicKey(crlf + "\r\n", "line-3.pub"), key.publicKey());

    const SignatureFile file{key.publicKey().id(), signature};
    const SignatureFile read = parseSignature(signatureText(file, "line\n3"), "manifest.json.sig");
    EXPECT_EQ(read.keyId, file.keyId);
    EXPECT_EQ(read.signature, file.signature);
    EXPECT_EQ(key.publicKey().id().size(), 16u);
}

TEST(Signing, files_that_are_not_keys_or_signatures_are_refused_by_name) {
    const SecretKey key = generateKey();
    const std::string pub = hexText(key.publicKey().bytes);
    const auto publicKey = [](const std::string& text) { parsePublicKey(text, "a.pub"); };
    const auto secretKey = [](const std::string& text) { parseSecretKey(text, "a.key"); };
    const auto signature = [](const std::string& text) { parseSignature(text, "manifest.json.sig"); };
    const std::string notPublic = "'a.pub' is not a tolvar public key: it needs one line 'ed25519-public'";
    for (const std::string& text : {std::string(""), "ed25519-public " + pub.substr(2), "ed25519-public " + pub + " x",
                                   "ed25519-public " + pub + "\ned25519-public " + pub, secretKeyText(key, "k")}) {
        EXPECT_EQ(refusal(publicKey, text).rfind(notPublic, 0), 0u) << text;
    }
    EXPECT_EQ(refusal(secretKey, publicKeyText(key.publicKey(), "k")).rfind("'a.key' is not a tolvar secret key", 0), 0u);
    // A seed and a public key that belong to two keys.
    const std::string mixed = "ed25519-secret " + hexText(key.seed()) + "\ned25519-public " +
                              hexText(generateKey().publicKey().bytes) + "\n";
    EXPECT_EQ(refusal(secretKey, mixed).rfind("'a.key' is damaged: its secret and public halves do not belong", 0), 0u);
    const std::string sig = hexText(sign(key, {}));
    for (const std::string& text : {"ed25519-signature " + key.publicKey().id() + " " + sig.substr(1),
                                   "ed25519-signature " + sig, "ed25519-signature x " + sig}) {
        EXPECT_EQ(refusal(signature, text).rfind("'manifest.json.sig' is not a tolvar signature", 0), 0u) << text;
    }
}

}  // namespace Tolvar::package
