// Strict standard base64: the "+/" alphabet with required "=" padding. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"

namespace vy::core {

[[nodiscard]] std::string base64Encode(ByteView data);
// Refuses the URL-safe alphabet, missing or extra padding and white space, with the
// position of the offending input byte in the message ("illegal base64 data at input
// byte N"). Non-zero bits in the last character before the padding are accepted (they
// decode as if zero): signatures and keys are compared after decoding, never as text.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text);

}  // namespace vy::core
