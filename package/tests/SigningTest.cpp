#include <gtest/gtest.h>

#include "package/Digest.h"
#include "package/Error.h"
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
