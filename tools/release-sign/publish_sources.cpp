#include "tools/release-sign/publish_sources.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/home_dir.h"
#include "launcher/core/platform/resolved_path.h"
#include "launcher/core/platform/stat_time.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"

namespace vy::sign {
namespace {

constexpr std::int64_t kCacheLimit = 256 << 20;
constexpr int kVersion = 1;

std::int64_t changedNanos(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_ctimespec;
#else
  const struct timespec& ts = st.st_ctim;
#endif
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

SourceCache::Entry entryOf(const struct stat& st, std::string sha256) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          core::modifiedNanos(st),
          changedNanos(st),
          std::move(sha256)};
}

}  // namespace

std::optional<std::string> SourceCache::defaultFolder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x) + "/vy-release-sign";
  }
  auto home = core::homeDir();
  if (!home || home->empty()) return std::nullopt;
  return *home + "/.cache/vy-release-sign";
}

SourceCache::SourceCache(const std::string& folder, const std::string& dir) {
  SourceCache& cache = *this;
  const auto real = core::resolvedPath(dir);
  if (!real) return;
  cache.dir_ = *real;
  cache.path_ = folder + "/sources-" + core::hexEncode(core::sha256(core::asBytes(*real))).substr(0, 32) + ".json";
  auto text = core::readSmallFile(cache.path_, kCacheLimit);
  if (!text) return;
  try {
    const auto j = nlohmann::json::parse(*text);
    if (j.at("version").get<int>() != kVersion || j.at("dir").get<std::string>() != *real) return;
    for (const auto& [rel, e] : j.at("files").items()) {
      cache.entries_[rel] =
          Entry{e.at(0).get<std::uint64_t>(), e.at(1).get<std::uint64_t>(), e.at(2).get<std::int64_t>(),
                e.at(3).get<std::int64_t>(),  e.at(4).get<std::int64_t>(),  e.at(5).get<std::string>()};
    }
  } catch (const std::exception&) {
    cache.entries_.clear();
  }
}

bool SourceCache::holds(const std::string& rel, const struct stat& st, const std::string& sha256) const {
  const Entry now = entryOf(st, sha256);
  const std::lock_guard lock(mu_);
  const auto e = entries_.find(rel);
  return e != entries_.end() && e->second.dev == now.dev && e->second.ino == now.ino && e->second.size == now.size &&
         e->second.mtime == now.mtime && e->second.ctime == now.ctime && e->second.sha256 == now.sha256;
}

void SourceCache::record(const std::string& rel, const struct stat& st, const std::string& sha256,
                         std::chrono::system_clock::time_point readAt) {
  if (path_.empty()) return;
  Entry e = entryOf(st, sha256);
  const std::int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>((readAt - kSettled).time_since_epoch()).count();
  const std::lock_guard lock(mu_);
  if (e.mtime >= settled || e.ctime >= settled) {
    // Too fresh to vouch for: whatever was recorded of the path no longer holds either.
    changed_ = entries_.erase(rel) > 0 || changed_;
    return;
  }
  auto [at, fresh] = entries_.try_emplace(rel, e);
  if (!fresh) {
    if (at->second.sha256 == e.sha256 && at->second.dev == e.dev && at->second.ino == e.ino &&
        at->second.size == e.size && at->second.mtime == e.mtime && at->second.ctime == e.ctime) {
      return;
    }
    at->second = std::move(e);
  }
  changed_ = true;
}

core::Status SourceCache::save() const {
  const std::lock_guard lock(mu_);
  if (path_.empty() || !changed_) return {};
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [rel, e] : entries_) files[rel] = {e.dev, e.ino, e.size, e.mtime, e.ctime, e.sha256};
  if (auto s = core::makeFolders(path_.substr(0, path_.rfind('/')), 0700); !s) return s;
  return core::writeAtomic(path_, nlohmann::json{{"version", kVersion}, {"dir", dir_}, {"files", files}}.dump(), 0600);
}

}  // namespace vy::sign
