#include "package/Digest.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Tolvar::package {

void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Ed25519 with the eddsa flag, as used here, is there from 1.6 on.
        if (!gcry_check_version("1.8.0")) throw std::runtime_error("libgcrypt 1.8 or later is needed");
        // Secret keys go through the secure memory pool where the system lets the process lock
        // pages; where it does not, they are still wiped after use, and the warning is no help
        // to a person at a bench.
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        // At exit the random source lets go of its entropy collector, and the secure memory is
        // wiped and given back.
        std::atexit([] {
            gcry_control(GCRYCTL_CLOSE_RANDOM_DEVICE, 0);
            gcry_control(GCRYCTL_TERM_SECMEM);
        });
    });
}

Sha256 sha256(std::span<const uint8_t> bytes) {
    initCrypto();
    Sha256 digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return digest;
}

void randomBytes(std::span<uint8_t> bytes) {
    initCrypto();
    gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
}

std::string hexText(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::optional<std::vector<uint8_t>> parseHex(std::string_view text, size_t size) {
    if (text.size() != size * 2) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace Tolvar::package
