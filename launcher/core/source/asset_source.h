// Where the engine gets its signed documents and files: the asset client implements this, and
// tests may hand the engine a scripted one. Implementations say their own thread-safety.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

class assetSource : public fetcher {
 public:
  // The release envelope of the channel, decoded but not verified.
  [[nodiscard]] virtual Result<Envelope> FetchRelease() = 0;
  // The launcher-content envelope of the channel, decoded but not verified.
  [[nodiscard]] virtual Result<ContentEnvelope> FetchContent() = 0;
  // A whole content asset, at most size bytes; its hash is the caller's to check.
  [[nodiscard]] virtual Result<Bytes> FetchContentAsset(std::string_view path, std::int64_t size) = 0;
  // The realm's key document as served (v1/keys), bounded but not verified. A source that
  // knows none has none to offer.
  [[nodiscard]] virtual Result<std::string> FetchKeys() { return fail(ErrNoKeyDocument); }
};

}  // namespace vy::core
