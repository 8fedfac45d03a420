#include "launcher/core/safety/quarantine.h"

#include <cstdio>
#include <ctime>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string quarantineStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

QuarantineResult Quarantine(const std::string& root, std::string_view product, std::string_view channel,
                            const std::vector<std::string>& paths, Environment& env) {
  if (auto s = requireInstall(root, product, channel); !s) return {{}, s.error()};
  if (paths.size() > kMaxQuarantined) {
    return {{}, wrap(ErrTooManyForeign,
                     fmt::format("{} executables (at most {} are moved)", paths.size(), kMaxQuarantined))};
  }
  const std::string folder = joinInstall(root, fmt::format("{}/{}", kQuarantineName, quarantineStamp(env.now())));
  for (const std::string& path : paths) {
    if (!isCleanRel(path)) return {folder, errorf("refusing to move {}", quote(path))};
    const std::string source = joinInstall(root, path);
    const std::string target = joinInstall(folder, path);
    if (auto s = makeFolders(parentOf(target), 0755); !s) return {folder, s.error()};
    if (::rename(source.c_str(), target.c_str()) != 0) {
      const Error e = lastSysError("rename", source);
      return {folder, wrapAs(e, fmt::format("move {} aside: {}", path, e.text()))};
    }
  }
  return {folder, std::nullopt};
}

}  // namespace vy::core
