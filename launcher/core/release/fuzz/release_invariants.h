// What every release that passes Verify guarantees to the rest of the launcher, checked
// independently of validate, with an abort on the first broken promise. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/paths.h"
#include "tests/support/fuzz_check.h"

namespace vy::test {

inline bool fuzzHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Whether a joined local path lies strictly below root, with no ".." element left for the
// system to resolve.
inline bool fuzzBelow(std::string_view root, std::string_view joined) {
  const std::string prefix = std::string(root) + "/";
  if (!joined.starts_with(prefix) || joined.size() == prefix.size()) return false;
  std::string_view rest = joined.substr(prefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

inline void fuzzCheckRelease(const core::Release& r) {
  constexpr std::string_view kRoot = "/srv/game";
  fuzzCheck(!r.Channel.empty(), "accepted release without a channel");
  fuzzCheck(!r.Launch.Exe.empty(), "accepted release without a launch program");
  bool exeListed = false;
  for (const core::File& f : r.Files) {
    fuzzCheck(!f.Path.empty(), "accepted file without a path");
    fuzzCheck(core::isCleanRel(f.Path), "accepted file path that is not clean");
    fuzzCheck(fuzzBelow(kRoot, core::joinInstall(kRoot, f.Path)), "accepted file path escapes the install folder");
    fuzzCheck(fuzzBelow(kRoot, core::filePath(kRoot, f.Path)), "accepted file lives outside the install folder");
    fuzzCheck(fuzzHexDigest(f.SHA256), "accepted file hash is not 64 hexadecimal digits");
    exeListed = exeListed || core::slashEqual(f.Path, r.Launch.Exe);
  }
  fuzzCheck(core::isCleanRel(r.Launch.Exe), "accepted launch program that is not clean");
  fuzzCheck(fuzzBelow(kRoot, core::joinInstall(kRoot, r.Launch.Exe)), "accepted launch program escapes");
  fuzzCheck(exeListed, "accepted launch program that is not in the file list");
  fuzzCheck(r.Launch.Cwd.find('\0') == std::string::npos, "accepted working directory with a NUL");
}

}  // namespace vy::test
