// What publishes that were killed leave behind: temporaries in a published folder (".vypub-"
// files and ".tmp" siblings) and incomplete multipart uploads in a bucket, which a store keeps
// (and bills) until someone aborts them. prune removes those older than kStaleAfter, long
// enough that no publish still running can own them. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "tools/release-sign/s3_client.h"

namespace vy::sign {

inline constexpr std::chrono::hours kStaleAfter{6};

// Whether a name is one of a publisher's temporaries.
[[nodiscard]] bool isTemporaryName(std::string_view name);

struct Leftovers {
  std::size_t count = 0;
  std::int64_t bytes = 0;  // of temporaries; uploads are counted, not sized
};

// Below out's published folders, never following a link. With dryRun only counts.
[[nodiscard]] core::Status removeStaleTemporaries(const std::string& out, std::chrono::system_clock::time_point now,
                                                  bool dryRun, Leftovers& report);
// The uploads below prefix started before now - kStaleAfter. With dryRun only counts.
[[nodiscard]] core::Status abortStaleUploads(const S3Client& client, const std::string& prefix,
                                             std::chrono::system_clock::time_point now, bool dryRun, Leftovers& report);

}  // namespace vy::sign
