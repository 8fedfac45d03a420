// One command at a time per published target: publish, prune, content and rollback take the
// target's lock first and fail at once, saying so, when another holds it.
// A folder: an flock on the folder OUT itself (nothing is written into it), which ends when
// its holder dies.
// A bucket: the object PREFIX/.vy-lock with a lease that its holder renews. It is created with
// If-None-Match: * where the store honours conditional writes (AWS S3 does; Swift's S3 layer
// answers 501 and gets a plain write), then read back after a pause: of two that wrote at
// once, only the one whose token is there goes on. A lock whose lease ran out, or whose holder
// ran on this machine and is gone, is taken over. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "tools/release-sign/s3_client.h"

namespace vy::sign {

class TargetLock {
 public:
  virtual ~TargetLock() = default;

  [[nodiscard]] static core::Result<std::unique_ptr<TargetLock>> ofFolder(const std::string& out,
                                                                          std::string_view command);
  // With confirmLater the bucket lock is written but not yet read back: confirm() does that,
  // at the earliest kSettle after the write, and nothing may be written to the target before
  // it succeeds. The reading a command does meanwhile hides the pause.
  [[nodiscard]] static core::Result<std::unique_ptr<TargetLock>> ofBucket(const S3Client& client,
                                                                          const std::string& prefix,
                                                                          std::string_view command,
                                                                          bool confirmLater = false);
  // Whether the lock is this command's: always, unless ofBucket was told to confirm later.
  [[nodiscard]] virtual core::Status confirm() { return {}; }

  // How long a bucket lock lives without renewal, and the pause before it is read back.
  static constexpr std::chrono::seconds kLease{120};
  static constexpr std::chrono::milliseconds kSettle{1000};
};

}  // namespace vy::sign
