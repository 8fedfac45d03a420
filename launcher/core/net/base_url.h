// Base URLs of the asset server and the request URLs built below them.
// Immutable after parsing; building URLs is safe from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

class curlURL;

class BaseURL {
 public:
  // Parses one configured base URL: it must be http or https, and plain http is refused
  // when certificate pins are in force.
  [[nodiscard]] static Result<BaseURL> parse(std::string_view text, bool pinned);

  // The text as configured.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Lower-cased.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }

  // The URL of elements appended to this base's path. Each element is split at "/" into
  // segments, each segment percent-encoded, and the joined path lexically cleaned.
  // query: nullopt keeps the base's query, an empty text removes it, anything else
  // (already encoded) replaces it.
  [[nodiscard]] Result<std::string> join(const std::vector<std::string_view>& elements,
                                         std::optional<std::string_view> query) const;

 private:
  std::string text_;
  std::string scheme_;
  std::string path_;                    // percent-encoded as given
  std::shared_ptr<const curlURL> url_;  // kept out of this header so only net/ sees curl
};

// Request URLs of the asset server layout.
[[nodiscard]] Result<std::string> releaseURL(const BaseURL& base, std::string_view channel);
// The realm's key document, the same for every channel: v1/keys.
[[nodiscard]] Result<std::string> keysURL(const BaseURL& base);
[[nodiscard]] Result<std::string> contentURL(const BaseURL& base, std::string_view channel);
[[nodiscard]] Result<std::string> contentAssetURL(const BaseURL& base, std::string_view channel, std::string_view path);
// The query sha256=<hash> replaces the base's; none at all when sha256 is empty.
// The objects of delta updates, shared by every channel: chunks/<sha256> and
// indexes/<sha256>, without the base's query.
[[nodiscard]] Result<std::string> pieceURL(const BaseURL& base, std::string_view sha256);
[[nodiscard]] Result<std::string> chunkIndexURL(const BaseURL& base, std::string_view sha256);
[[nodiscard]] Result<std::string> gameFileURL(const BaseURL& base, std::string_view channel, std::string_view path,
                                              std::string_view sha256);

}  // namespace vy::core
