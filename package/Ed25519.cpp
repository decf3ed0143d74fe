#include "package/Ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "package/Digest.h"
#include "package/Error.h"
#include "package/Signing.h"

namespace Tolvar::package::ed25519 {

namespace {

struct MpiRelease {
    void operator()(gcry_mpi_t value) const { gcry_mpi_release(value); }
};
struct PointRelease {
    void operator()(gcry_mpi_point_t point) const { gcry_mpi_point_release(point); }
};
struct ContextRelease {
    void operator()(gcry_ctx_t context) const { gcry_ctx_release(context); }
};
struct DigestClose {
    void operator()(gcry_md_hd_t digest) const { gcry_md_close(digest); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;
using Point = std::unique_ptr<gcry_mpi_point, PointRelease>;
using Context = std::unique_ptr<gcry_context, ContextRelease>;
using Hash = std::unique_ptr<gcry_md_handle, DigestClose>;

[[noreturn]] void fail(const char* what) { throw Error(std::string("Ed25519: ") + what); }

/// Bytes in libgcrypt's secure memory, wiped and given back when they go.
class SecureBytes {
public:
    explicit SecureBytes(size_t size) : data_(static_cast<uint8_t*>(gcry_malloc_secure(size))), size_(size) {
        if (!data_) fail("out of secure memory");
    }
    ~SecureBytes() {
        wipeSecret({data_, size_});
        gcry_free(data_);
    }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    uint8_t* data() const { return data_; }
    std::span<uint8_t> span() const { return {data_, size_}; }

private:
    uint8_t* data_;
    size_t size_;
};

/// The curve, its field's prime p and constant d, its base point B and its group order L.
struct Curve {
    Context context;
    Mpi prime;
    Mpi d;
    Point base;
    Mpi order;

    Curve() {
        initCrypto();
        gcry_ctx_t raw = nullptr;
        if (gcry_mpi_ec_new(&raw, nullptr, "Ed25519") != 0) fail("libgcrypt does not know the curve");
        context.reset(raw);
        prime.reset(gcry_mpi_ec_get_mpi("p", raw, 1));
        d.reset(gcry_mpi_ec_get_mpi("b", raw, 1));  // an Edwards curve's d is libgcrypt's "b"
        base.reset(gcry_mpi_ec_get_point("g", raw, 1));
        order.reset(gcry_mpi_ec_get_mpi("n", raw, 1));
        if (!prime || !d || !base || !order) fail("libgcrypt gave no field, base point or order");
    }
};

/// The number whose little-endian bytes are `bytes`; in secure memory when `secret`.
Mpi fromLittleEndian(std::span<const uint8_t> bytes, bool secret) {
    gcry_mpi_t value = nullptr;
    gcry_error_t error = 0;
    if (secret) {
        // Read from secure memory, the number is made in secure memory too.
        const SecureBytes bigEndian(bytes.size());
        std::reverse_copy(bytes.begin(), bytes.end(), bigEndian.data());
        error = gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bigEndian.data(), bytes.size(), nullptr);
    } else {
        const std::vector<uint8_t> bigEndian(bytes.rbegin(), bytes.rend());
        error = gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bigEndian.data(), bigEndian.size(), nullptr);
    }
    if (error != 0) fail("cannot read a number");
    if (secret && !gcry_mpi_get_flag(value, GCRYMPI_FLAG_SECURE)) fail("a secret number outside secure memory");
    return Mpi(value);
}

/// The 32 little-endian bytes of `value`, which is below 2^256.
Key toLittleEndian(gcry_mpi_t value) {
    Key bytes{};
    size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, value) != 0) fail("a number too large");
    std::reverse(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written));
    return bytes;
}

/// SHA-512 over `parts` one after the other, in secure memory when `secret`, into `digest`.
void sha512(std::initializer_list<std::span<const uint8_t>> parts, bool secret, std::span<uint8_t> digest) {
    gcry_md_hd_t raw = nullptr;
    if (gcry_md_open(&raw, GCRY_MD_SHA512, secret ? GCRY_MD_FLAG_SECURE : 0) != 0) fail("no SHA-512");
    const Hash hash(raw);
    for (const auto& part : parts) gcry_md_write(raw, part.data(), part.size());
    std::copy_n(gcry_md_read(raw, GCRY_MD_SHA512), digest.size(), digest.begin());
}

/// SHA-512 over `parts`, read as a little-endian number, modulo the group order.
Mpi hashedScalar(const Curve& curve, std::initializer_list<std::span<const uint8_t>> parts, bool secret) {
    SecureBytes digest(64);
    sha512(parts, secret, digest.span());
    const Mpi wide = fromLittleEndian(digest.span(), secret);
    Mpi scalar(secret ? gcry_mpi_snew(0) : gcry_mpi_new(0));
    gcry_mpi_mod(scalar.get(), wide.get(), curve.order.get());
    return scalar;
}

Point multiple(const Curve& curve, gcry_mpi_t scalar, gcry_mpi_point_t point) {
    Point result(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(result.get(), scalar, point, curve.context.get());
    return result;
}

/// A point as 32 bytes: y little-endian, the lowest bit of x in the top bit.
Key encode(const Curve& curve, gcry_mpi_point_t point) {
    const Mpi x(gcry_mpi_new(0));
    const Mpi y(gcry_mpi_new(0));
    if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, curve.context.get()) != 0) fail("a point at infinity");
    Key bytes = toLittleEndian(y.get());
    if (gcry_mpi_test_bit(x.get(), 0)) bytes[31] |= 0x80;
    return bytes;
}

/// Whether (x, y) lies on the curve: -x^2 + y^2 = 1 + d x^2 y^2 (mod p).
bool onCurve(const Curve& curve, gcry_mpi_t x, gcry_mpi_t y) {
    const gcry_mpi_t p = curve.prime.get();
    const Mpi xx(gcry_mpi_new(0));
    const Mpi yy(gcry_mpi_new(0));
    const Mpi left(gcry_mpi_new(0));
    const Mpi right(gcry_mpi_new(0));
    gcry_mpi_mulm(xx.get(), x, x, p);
    gcry_mpi_mulm(yy.get(), y, y, p);
    gcry_mpi_subm(left.get(), yy.get(), xx.get(), p);
    gcry_mpi_mulm(right.get(), xx.get(), yy.get(), p);
    gcry_mpi_mulm(right.get(), right.get(), curve.d.get(), p);
    gcry_mpi_add_ui(right.get(), right.get(), 1);
    gcry_mpi_mod(right.get(), right.get(), p);
    return gcry_mpi_cmp(left.get(), right.get()) == 0;
}

/// The point that `bytes` encode, when they encode one.
std::optional<Point> decode(const Curve& curve, const Key& bytes) {
    // libgcrypt reads an encoded Ed25519 point from the bytes as they stand (an opaque value).
    const Mpi value(gcry_mpi_set_opaque_copy(nullptr, bytes.data(), 8 * bytes.size()));
    const Point decoded(gcry_mpi_point_new(0));
    if (!value || gcry_mpi_ec_decode_point(decoded.get(), value.get(), curve.context.get()) != 0) return std::nullopt;
    // Its coordinates may come back outside 0 to p - 1 (an x of -(p - 1) for y = 0), which
    // libgcrypt's field arithmetic does not take everywhere: they are reduced first.
    Mpi x(gcry_mpi_new(0));
    Mpi y(gcry_mpi_new(0));
    if (gcry_mpi_ec_get_affine(x.get(), y.get(), decoded.get(), curve.context.get()) != 0) return std::nullopt;
    gcry_mpi_mod(x.get(), x.get(), curve.prime.get());
    gcry_mpi_mod(y.get(), y.get(), curve.prime.get());
    if (!onCurve(curve, x.get(), y.get())) return std::nullopt;
    return Point(gcry_mpi_point_snatch_set(nullptr, x.release(), y.release(), gcry_mpi_set_ui(nullptr, 1)));
}

/// The secret scalar a and the prefix of the private key `seed`: the two halves of its
/// SHA-512, the first with its lowest three bits and its top bit cleared and bit 254 set.
struct Expanded {
    SecureBytes hash{64};
    Mpi scalar;
    Key publicKey{};

    Expanded(const Curve& curve, const Key& seed) {
        sha512({seed}, true, hash.span());
        hash.data()[0] &= 0xF8;
        hash.data()[31] &= 0x7F;
        hash.data()[31] |= 0x40;
        scalar = fromLittleEndian(hash.span().first(32), true);
        publicKey = encode(curve, multiple(curve, scalar.get(), curve.base.get()).get());
    }
    std::span<const uint8_t> prefix() const { return hash.span().subspan(32); }
};

}  // namespace

Key publicKeyOf(const Key& seed) {
    const Curve curve;
    return Expanded(curve, seed).publicKey;
}

Signature sign(const Key& seed, std::span<const uint8_t> message) {
    const Curve curve;
    const Expanded key(curve, seed);
    // r = SHA-512(prefix, M) mod L; R = rB; k = SHA-512(R, A, M) mod L; S = r + k a mod L.
    const Mpi r = hashedScalar(curve, {key.prefix(), message}, true);
    const Key rBytes = encode(curve, multiple(curve, r.get(), curve.base.get()).get());
    const Mpi k = hashedScalar(curve, {rBytes, key.publicKey, message}, false);
    const Mpi s(gcry_mpi_snew(0));
    gcry_mpi_mulm(s.get(), k.get(), key.scalar.get(), curve.order.get());
    gcry_mpi_addm(s.get(), s.get(), r.get(), curve.order.get());
    Signature signature{};
    std::copy(rBytes.begin(), rBytes.end(), signature.begin());
    const Key sBytes = toLittleEndian(s.get());
    std::copy(sBytes.begin(), sBytes.end(), signature.begin() + 32);
    return signature;
}

bool verify(const Key& publicKey, std::span<const uint8_t> message, const Signature& signature) {
    const Curve curve;
    const std::span<const uint8_t> rBytes = std::span(signature).first(32);
    const Mpi s = fromLittleEndian(std::span(signature).subspan(32), false);
    // An S of L or more would let one signature be written in more than one way.
    if (gcry_mpi_cmp(s.get(), curve.order.get()) >= 0) return false;
    const std::optional<Point> a = decode(curve, publicKey);
    if (!a) return false;
    const Mpi k = hashedScalar(curve, {rBytes, publicKey, message}, false);
    // Valid when SB - kA is the point R encodes: its encoding is compared, so an R written in
    // any but the one canonical way never verifies.
    const Point sB = multiple(curve, s.get(), curve.base.get());
    const Point kA = multiple(curve, k.get(), a->get());
    const Point difference(gcry_mpi_point_new(0));
    gcry_mpi_ec_sub(difference.get(), sB.get(), kA.get(), curve.context.get());
    const Key expected = encode(curve, difference.get());
    return std::equal(expected.begin(), expected.end(), rBytes.begin());
}

}  // namespace Tolvar::package::ed25519
