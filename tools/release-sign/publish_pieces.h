// The pieces step of a publish, cut to what changed: a file whose bytes and piece index the
// live release already names has every piece and its index in the target (they were confirmed
// before that release went live, and prune keeps what the live release needs), so it is
// neither cut again nor asked for. The counts still cover the whole release, taken from the
// index documents. Thread-safe as storePieces is.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/pieces.h"
#include "tools/release-sign/publish_target.h"

namespace vy::sign {

// As storePieces, for files whose bytes storeObjects has just checked against the manifest.
[[nodiscard]] core::Result<PieceCounts> storeReleasePieces(const std::string& dir, const std::vector<core::File>& files,
                                                           PublishTarget& target);

}  // namespace vy::sign
