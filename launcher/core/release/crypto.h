// SHA-256, hexadecimal and Ed25519 verification through OpenSSL. Stateless; thread-safe.
#pragma once

#include <string>

#include "launcher/core/release/bytes.h"

namespace vy::core {

[[nodiscard]] Digest sha256(ByteView data);
// Lower-case hexadecimal digits.
[[nodiscard]] std::string hexEncode(ByteView data);
// Whether every character is a hexadecimal digit, in either case (an empty text is).
[[nodiscard]] bool isHexText(std::string_view text);
// Plain Ed25519 (RFC 8032, no pre-hash, no context). False for a key or signature of the wrong size.
[[nodiscard]] bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace vy::core
