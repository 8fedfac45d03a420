// The rules every launcher content that passes VerifyContent keeps, judged independently of
// Validate. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/net/url.h"
#include "launcher/core/release/fuzz/release_invariants.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/store/paths.h"

namespace vy::test {

// An empty link passes, as links are optional. The limit counts bytes: 2048 passes, 2049 does not.
inline bool fuzzLinkOK(std::string_view link) {
  if (link.empty()) return true;
  if (link.size() > 2048) return false;
  const auto url = core::parseURL(link);
  return url && url->Scheme == "https" && !url->Host.empty() && !url->HasUserInfo;
}

// Which rule the content breaks, or nullptr.
inline const char* fuzzBrokenContentRule(const core::LauncherContent& c) {
  // Blankness is judged after trimming, but length before it and in bytes: 64 letters and a
  // trailing space make 65, too long for a channel.
  const auto text = [](std::string_view s, std::size_t most) {
    return !core::trimSpace(s).empty() && s.size() <= most;
  };
  if (c.Schema != 1) return "schema is not 1";
  if (!text(c.Channel, 64)) return "channel blank or too long";
  if (c.Sequence == 0) return "sequence 0";
  if (c.Issued.isZero()) return "no issue time";
  // A zero expiry means none. One equal to the issue time is refused, since content counts as
  // expired at its expiry.
  if (!c.Expires.isZero() && !(c.Expires.utc() > c.Issued.utc())) return "expires before it was issued";
  if (!fuzzLinkOK(c.WebsiteURL) || !fuzzLinkOK(c.CommunityURL) || !fuzzLinkOK(c.RankingsURL)) return "bad link";
  if (c.News.size() > 8) return "too many news items";
  for (const core::ContentNews& n : c.News) {
    // A label may be blank, unlike the title and the body.
    if (n.Label.size() > 40 || !text(n.Title, 96) || !text(n.Body, 600)) return "news text lengths";
    if (!fuzzLinkOK(n.URL)) return "bad news link";
  }
  if (c.Hero) {
    const core::ContentAsset& h = *c.Hero;
    if (!core::isCleanRel(h.Path)) return "hero path not clean";
    // Judges the joined result as well, so that an escape is noticed even if isCleanRel lets the
    // path through.
    if (!fuzzBelow("/srv/game/.vylauncher/content-assets",
                   core::joinInstall("/srv/game/.vylauncher/content-assets", h.Path))) {
      return "hero path escapes the assets folder";
    }
    if (h.Size < 1 || h.Size > 16 * 1024 * 1024) return "hero size";
    if (!fuzzHexDigest(h.SHA256)) return "hero hash";
    std::string ext = core::pathExtension(h.Path);
    // Folds ASCII letters only, whatever the locale, so ".PNG" passes as ".png".
    for (char& ch : ext) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return "hero is not PNG or JPEG";
    // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the whole path is
    // the last element. For "a.png/b" that element is "b", so an extension of ".png" taken from
    // the folder's name is caught.
    const std::string_view last = std::string_view(h.Path).substr(h.Path.find_last_of("/\\") + 1);
    if (!last.ends_with(core::pathExtension(h.Path))) return "hero extension not of its last element";
  }
  return nullptr;
}

inline void fuzzCheckContent(const core::LauncherContent& c) {
  if (const char* broken = fuzzBrokenContentRule(c)) fuzzBroken(broken);
  fuzzCheck(!c.Expired(c.Issued.utc()), "accepted content is expired when it is issued");
  // The expiry instant itself must already count as expired.
  if (!c.Expires.isZero()) fuzzCheck(c.Expired(c.Expires.utc()), "content is not expired at its expiry");
}

}  // namespace vy::test
