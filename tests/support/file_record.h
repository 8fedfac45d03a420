// A release file record for given content, as tests build releases. Pure; header-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/release.h"

namespace vy::test {

[[nodiscard]] inline core::File fileRecord(std::string path, std::string_view content, bool critical = false,
                                           bool executable = false) {
  return core::File{std::move(path), static_cast<std::int64_t>(content.size()),
                    core::hexEncode(core::sha256(core::asBytes(content))), critical, executable};
}

}  // namespace vy::test
