// libFuzzer target: the hash cache file as found on disk. Loading never fails; an entry is
// found exactly when its member is an object with integer "s" and "t" and a text "h" and the
// file information matches both; and a save after a store reads back every entry unchanged.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/store/file_state.h"
#include "launcher/core/store/hash_cache.h"
#include "tests/support/fuzz_check.h"
#include "tests/support/fuzz_json.h"
#include "tests/support/temp_dir.h"

using vy::core::FileInfo;
using vy::core::hashCache;
using vy::test::fuzzCheck;

namespace {

constexpr std::size_t kHashCacheLimit = std::size_t{64} << 20;

struct Entry {
  FileInfo info;
  std::string sha;
};

// The usable members; the rest are dropped one by one, never the whole file.
std::map<std::string, std::optional<Entry>> expectedOf(std::string_view text) {
  std::map<std::string, std::optional<Entry>> out;
  const auto doc = text.size() > kHashCacheLimit ? std::nullopt : vy::test::fuzzReadBounded(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->items()) {
    std::optional<Entry>& e = out[key];
    if (!value.is_object()) continue;
    const auto s = value.find("s"), t = value.find("t"), h = value.find("h");
    if (s == value.end() || t == value.end() || h == value.end()) continue;
    if (!s->is_number_integer() || !t->is_number_integer() || !h->is_string()) continue;
    e = Entry{FileInfo{s->get<std::int64_t>(), t->get<std::int64_t>()}, h->get<std::string>()};
  }
  return out;
}

// What lookup must give for a member's own key with info: the entry of the member that the
// key normalises to.
std::optional<std::string> wanted(const std::map<std::string, std::optional<Entry>>& want, const std::string& key,
                                  const FileInfo& info) {
  const auto it = want.find(hashCache::keyOf(key));
  if (it == want.end() || !it->second) return std::nullopt;
  if (it->second->info.Size != info.Size || it->second->info.MTime != info.MTime) return std::nullopt;
  return it->second->sha;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vy::test::TempDir dir;
  const std::string path = dir / "hashes.json";
  const std::string_view text = vy::test::fuzzText(data, size);
  vy::test::writeFile(path, text);

  const auto want = expectedOf(text);
  hashCache cache(path);
  for (const auto& [key, entry] : want) {
    const FileInfo info = entry ? entry->info : FileInfo{};
    fuzzCheck(cache.lookup(key, info) == wanted(want, key, info), "a cache entry reads otherwise than the file says");
    const FileInfo later{info.Size, info.MTime ^ 1};
    fuzzCheck(!cache.lookup(key, later) || wanted(want, key, later), "an entry matched another modification time");
  }

  const FileInfo probe{7, 1'700'000'000'123'456'789};
  cache.store("Fuzz\\Probe.BIN", probe, "ABCDEF");
  fuzzCheck(cache.save().has_value(), "saving the cache failed");
  hashCache reread(path);
  fuzzCheck(reread.lookup("fuzz/probe.bin", probe) == "abcdef", "the stored entry was not saved");
  for (const auto& [key, entry] : want) {
    if (!entry) continue;
    fuzzCheck(reread.lookup(key, entry->info) == cache.lookup(key, entry->info), "a saved entry reads back otherwise");
  }
  return 0;
}
