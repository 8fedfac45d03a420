#include "launcher/core/safety/verified_release.h"

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

// The largest release the asset client downloads; the saved copy is its compact re-encoding
// and never longer.
constexpr std::int64_t kSavedReleaseLimit = std::int64_t{64} << 20;

}  // namespace

std::optional<Release> verifiedReleaseAt(const std::string& path, const Trust& trust, std::string_view channel) {
  const auto bytes = readSmallFile(path, kSavedReleaseLimit);
  if (!bytes) return std::nullopt;
  const auto envelope = decodeEnvelope(*bytes);
  if (!envelope) return std::nullopt;
  auto release = envelope->Verify(trust.Keys);
  if (!release) return std::nullopt;
  if (!slashEqual(release->Channel, channel)) return std::nullopt;
  return std::move(*release);
}

}  // namespace vy::core
