#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"

namespace vy::core {
namespace {

std::unexpected<Error> malformed(std::string_view detail) { return fail(wrap(ErrMalformedRelease, detail)); }

}  // namespace

Status validate(const Release& r) {
  if (r.Channel.empty()) return malformed("no channel");
  if (r.Launch.Exe.empty()) return malformed("no launch exe");
  // Every file is checked before the launch program, so a bad file is the one reported.
  bool exeListed = false;
  for (std::size_t i = 0; i < r.Files.size(); ++i) {
    const File& f = r.Files[i];
    if (f.Path.empty()) return malformed(fmt::format("file {} has no path", i));
    if (!isCleanRel(f.Path)) return malformed(fmt::format("unsafe path {}", quote(f.Path)));
    if (f.SHA256.size() != 64) return malformed(fmt::format("{} has a bad hash", quote(f.Path)));
    if (!isHexText(f.SHA256)) return malformed(fmt::format("{} hash is not hex", quote(f.Path)));
    if (f.Chunks) {
      if (f.Chunks->SHA256.size() != 64 || !isHexText(f.Chunks->SHA256)) {
        return malformed(fmt::format("{} has a bad piece index hash", quote(f.Path)));
      }
      // No index is larger than the one of pieces all at the smallest minimum size.
      const std::int64_t most = maxIndexBytesFor(f.Size, kMinPieceFloor);
      if (most < 0) return malformed(fmt::format("{} has a size that cannot carry a piece index", quote(f.Path)));
      if (f.Chunks->Size <= 0 || f.Chunks->Size > most) {
        return malformed(
            fmt::format("{} has a piece index of {} bytes, outside 1 to {}", quote(f.Path), f.Chunks->Size, most));
      }
    }
    if (slashEqual(f.Path, r.Launch.Exe)) exeListed = true;
  }
  if (!isCleanRel(r.Launch.Exe)) return malformed(fmt::format("unsafe launch exe {}", quote(r.Launch.Exe)));
  if (!exeListed) return malformed(fmt::format("launch exe {} is not in the file list", quote(r.Launch.Exe)));
  // The working directory is otherwise free, but one cut short at a NUL is another folder.
  if (r.Launch.Cwd.find('\0') != std::string::npos) {
    return malformed(fmt::format("unsafe path {}", quote(r.Launch.Cwd)));
  }
  return {};
}

}  // namespace vy::core
