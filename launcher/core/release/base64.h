// Strict standard base64: the "+/" alphabet with required "=" padding. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "release/bytes.h"

namespace vy::core {

[[nodiscard]] std::string base64Encode(ByteView data);
// Refuses the URL-safe alphabet, missing or extra padding, white space, and non-zero
// trailing bits, with the position of the offending input byte in the message.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text);

}  // namespace vy::core
