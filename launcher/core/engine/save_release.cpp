#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "launcher/core/engine/engine.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// Whether path is a regular file of exactly the pieces' bytes with permission mode, compared
// piece by piece so that a large copy is never held twice.
bool holdsExactly(const std::string& path, const std::vector<std::string_view>& pieces, mode_t mode) {
  Result<OpenedFile> f = openRegularFile(path, FollowLinks::No);
  if (!f) return false;
  const UniqueFd owned(f->fd);
  if (!f->regular()) return false;
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  bool same = (f->info.st_mode & 07777) == mode && f->info.st_size == static_cast<off_t>(total);
  std::array<std::uint8_t, 64 * 1024> buf{};
  for (const std::string_view bytes : pieces) {
    for (std::size_t at = 0; same && at < bytes.size();) {
      const std::size_t want = std::min(buf.size(), bytes.size() - at);
      same = readExactly(f->fd, std::span(buf.data(), want), path) &&
             std::memcmp(buf.data(), bytes.data() + at, want) == 0;
      at += want;
    }
  }
  return same;
}

}  // namespace

bool Engine::savedReleaseIsCurrent() const {
  if (!envelope_) return false;
  std::string scratch;
  return holdsExactly(ReleasePath(), encodedPieces(*envelope_, scratch), 0644);
}

Status Engine::saveRelease() {
  if (!envelope_) return {};
  // A copy that already holds these bytes stays as it is: rewriting and flushing it again
  // would change nothing the game reads.
  if (savedReleaseIsCurrent()) return {};
  const std::string bytes = encodeEnvelope(*envelope_);
  // Replaced like every other small file, never removed first: the game may read the copy at
  // any moment, and a crash must leave the old copy or the new one.
  return writeAtomicBeneath(cfg_.InstallRoot, kSavedReleaseName, bytes, 0644);
}

}  // namespace vy::core
