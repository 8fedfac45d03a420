// Installing one release file: streamed into a ".vydl-" temporary file beside its
// destination, counted and hashed while written, flushed, and renamed over the destination
// only when complete and correct. Runs on the caller's thread; calls share nothing but the
// environment (retry pauses, the running executable's path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

// The installer's temporary files: this prefix and kInstallTempRandom characters of
// [A-Za-z0-9], in the destination's own folder.
inline constexpr std::string_view kInstallTempPrefix = ".vydl-";
inline constexpr std::size_t kInstallTempRandom = 6;

// Whether a file name is exactly of the installer's temporary naming.
[[nodiscard]] bool isInstallTempName(std::string_view name);

// One attempt. On success the byte count is file.Size; a failure leaves the destination
// as it was and no temporary file behind.
[[nodiscard]] Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source,
                                               Environment& env);

// Up to three attempts of installFile, pausing 1 s before the second and 2 s before the
// third (through env.pause, which cannot be interrupted); the third attempt's error is
// returned unchanged.
[[nodiscard]] Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source,
                                                    Environment& env);

}  // namespace vy::core
