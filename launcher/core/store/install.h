// Installing one release file: streamed into a ".vydl-" temporary file beside its
// destination, counted and hashed while written, flushed, and renamed over the destination
// only when complete and correct. Runs on the caller's thread; calls share nothing but the
// replaceable retry pause, which is thread-safe to read and replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// One attempt. On success the byte count is file.Size; a failure leaves the destination
// as it was and no temporary file behind.
[[nodiscard]] Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source);

// Up to three attempts of installFile, pausing 1 s before the second and 2 s before the
// third; the third attempt's error is returned unchanged. The pauses cannot be interrupted.
[[nodiscard]] Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source);

// How installWithRetry waits between attempts (std::this_thread::sleep_for by default).
using PauseFunc = std::function<void(std::chrono::milliseconds)>;
// Replaces the pause; an empty function restores the real one. Returns the previous one.
PauseFunc setInstallPause(PauseFunc pause);

}  // namespace vy::core
