// Launcher content: the signed news, links and hero image of the window, with their rules.
// Value types and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/timestamp.h"

namespace vy::core {

struct ContentNews {
  std::string Label;
  std::string Title;
  std::string Body;
  std::string URL;
};

struct ContentAsset {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct LauncherContent {
  std::int64_t Schema = 0;
  std::string Channel;
  std::uint64_t Sequence = 0;
  Timestamp Issued;
  Timestamp Expires;
  std::string WebsiteURL;
  std::string CommunityURL;
  std::string RankingsURL;
  std::vector<ContentNews> News;
  std::optional<ContentAsset> Hero;

  // The document's rules; errors wrap ErrContentMalformed.
  [[nodiscard]] Status Validate() const;
  // True from the instant of Expires on; false without Expires.
  [[nodiscard]] bool Expired(Timestamp::TimePoint now) const;
};

inline constexpr std::size_t kMaxNewsItems = 8;
inline constexpr std::int64_t kMaxHeroSize = 16 * 1024 * 1024;

// JSON with the shared conventions; a hero given as null is absent.
[[nodiscard]] Result<LauncherContent> decodeLauncherContent(std::string_view json);
// Content as the launcher takes it from signed bytes: decoded (a reader failure wraps
// ErrContentMalformed) and validated. VerifyContent uses it once the signature holds; the
// signing tool uses it so that it never signs what launchers refuse.
[[nodiscard]] Result<LauncherContent> decodeValidLauncherContent(std::string_view json);

// An empty link, or an https URL with a host and no user information.
[[nodiscard]] Status validateContentURL(std::string_view name, std::string_view link);

// The verified, validated document (ErrContentNoSignature, ErrContentUntrustedKey,
// ErrContentBadSignature, ErrContentMalformed). Expiry is not judged here.
[[nodiscard]] Result<LauncherContent> VerifyContent(const ContentEnvelope& envelope, const KeyMap& trusted);

// The extension of a path's last element from its last "." ("" when none), case kept.
[[nodiscard]] std::string pathExtension(std::string_view path);

}  // namespace vy::core
