// The saved copy of the last installed release, read back and verified again. Pure apart
// from reading one file; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/release/release.h"
#include "launcher/core/release/trust.h"

namespace vy::core {

// The release in the envelope saved at path when it verifies with trust's release keys and
// is for channel (slashEqual); none for any problem. The sequence watermark is not consulted.
[[nodiscard]] std::optional<Release> verifiedReleaseAt(const std::string& path, const Trust& trust,
                                                       std::string_view channel);

}  // namespace vy::core
