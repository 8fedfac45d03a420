#include "launcher/core/store/hash_cache.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/json_bounded.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// Some 150 bytes per entry: room for several hundred thousand files. A larger file counts as
// damaged and costs a rehash.
constexpr std::int64_t kHashCacheLimit = std::int64_t{64} << 20;

// Members that are not an object with integer "s" and "t" and a text "h" are dropped: an
// entry is only ever trusted when size and time both match, so losing one costs a hash.
std::unordered_map<std::string, hashEntry> decodeEntries(const std::string& text) {
  std::unordered_map<std::string, hashEntry> entries;
  const auto parsed = jsonf::parseBounded(text);
  if (!parsed || !parsed->is_object()) return entries;
  const nlohmann::json& doc = *parsed;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) continue;
    const auto s = value.find("s");
    const auto t = value.find("t");
    const auto h = value.find("h");
    if (s == value.end() || t == value.end() || h == value.end()) continue;
    if (!s->is_number_integer() || !t->is_number_integer() || !h->is_string()) continue;
    entries[key] = hashEntry{s->get<std::int64_t>(), t->get<std::int64_t>(), h->get<std::string>()};
  }
  return entries;
}

}  // namespace

hashCache::hashCache(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {
  if (Result<std::string> text = readSmallFile(path_, kHashCacheLimit)) entries_ = decodeEntries(*text);
}

std::string hashCache::keyOf(std::string_view releasePath) { return lowerCase(cleanRel(releasePath)); }

std::optional<std::string> hashCache::lookup(std::string_view releasePath, const FileInfo& info) {
  const std::string key = keyOf(releasePath);
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.Size != info.Size || it->second.MTime != info.MTime) return std::nullopt;
  return it->second.SHA;
}

void hashCache::store(std::string_view releasePath, const FileInfo& info, std::string_view digest) {
  std::string key = keyOf(releasePath);
  hashEntry entry{info.Size, info.MTime, lowerCase(digest)};
  std::lock_guard lock(mu_);
  entries_[std::move(key)] = std::move(entry);
  dirty_ = true;
}

void hashCache::storeInstalled(std::string_view root, const File& file) {
  Result<FileInfo> info = statFile(filePath(root, file.Path));
  if (!info) return;
  store(file.Path, *info, file.SHA256);
}

Status hashCache::save() {
  std::lock_guard lock(mu_);
  if (!dirty_) return {};
  std::string bytes;
  try {
    // Members in ascending byte order of their keys; each entry's keys in the order s, t, h.
    std::vector<const std::pair<const std::string, hashEntry>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& member : entries_) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // Written by hand so that each entry keeps the order s, t, h; dump() quotes the texts.
    bytes.reserve(sorted.size() * 120 + 2);
    bytes += '{';
    for (const auto* member : sorted) {
      if (bytes.size() > 1) bytes += ',';
      bytes += nlohmann::json(member->first).dump();
      bytes += fmt::format(R"(:{{"s":{},"t":{},"h":)", member->second.Size, member->second.MTime);
      bytes += nlohmann::json(member->second.SHA).dump();
      bytes += '}';
    }
    bytes += '}';
  } catch (const nlohmann::json::exception& ex) {
    return fail(Error(std::string("encode hash cache: ") + ex.what()));
  }
  dirty_ = false;
  return writeAtomicWithin(root_, path_, bytes, 0644);
}

hashCache openHashCache(std::string_view root) {
  return hashCache(joinInstall(root, kHashCacheName), std::string(root));
}

}  // namespace vy::core
