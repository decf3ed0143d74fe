#pragma once

// Ed25519 as RFC 8032 defines it (PureEdDSA over the message itself), built from libgcrypt's
// curve arithmetic and its SHA-512, for messages of any length.
//
// libgcrypt's own Ed25519 takes the message inside s-expressions, which keep the length of each
// datum in 16 bits: a message of more than about 64 KiB (65,472 bytes with libgcrypt 1.10)
// corrupts them, and libgcrypt aborts the process ("Ohhhh jeeee: ... sexp.c"). Here the message
// only ever passes through SHA-512, which takes it whole whatever its length; the secret
// scalars live in libgcrypt's secure memory, where its scalar multiplication runs in constant
// time.

#include <array>
#include <cstdint>
#include <span>

namespace Tolvar::package::ed25519 {

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

/// The public key of the private key `seed`.
Key publicKeyOf(const Key& seed);
/// The signature of `message` by the private key `seed`: R, then S (little-endian).
Signature sign(const Key& seed, std::span<const uint8_t> message);
/// Whether `signature` is the signature of `message` by the owner of `publicKey`. A public key
/// that is no point of the curve, and an S of the group order or more, never verify.
bool verify(const Key& publicKey, std::span<const uint8_t> message, const Signature& signature);

}  // namespace Tolvar::package::ed25519
