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

// Reads the one form that save writes, {"key":{"s":N,"t":N,"h":"text"},...} without blanks,
// with keys and digests of printable ASCII without escapes, in one pass with every index
// checked. Anything else (another valid form included) is left to the general reader: none
// means "not this form", never "damaged".
class compactReader {
 public:
  explicit compactReader(std::string_view text) : text_(text) {}

  std::optional<std::unordered_map<std::string, hashEntry>> read() {
    std::unordered_map<std::string, hashEntry> entries;
    // Some 120 bytes an entry: room made once rather than rehashing as it grows.
    entries.reserve(text_.size() / 100);
    if (!take('{')) return std::nullopt;
    if (take('}')) return at_ == text_.size() ? std::optional(std::move(entries)) : std::nullopt;
    for (;;) {
      std::string_view key, sha;
      std::int64_t size = 0, mtime = 0;
      if (!plainText(key) || !take(R"(:{"s":)") || !integer(size) || !take(R"(,"t":)") || !integer(mtime) ||
          !take(R"(,"h":)") || !plainText(sha) || !take('}')) {
        return std::nullopt;
      }
      // A repeated key keeps its last value, as the general reader does.
      entries.insert_or_assign(std::string(key), hashEntry{size, mtime, std::string(sha)});
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
    }
    if (at_ != text_.size()) return std::nullopt;
    return entries;
  }

 private:
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A quoted text of printable ASCII other than the quote and the backslash.
  bool plainText(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at_;
    }
    if (at_ >= text_.size()) return false;
    out = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }
  // A JSON integer (no leading zeros) that fits in 64 bits.
  bool integer(std::int64_t& out) {
    const bool negative = take('-');
    const std::size_t start = at_;
    std::uint64_t v = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto d = static_cast<std::uint64_t>(text_[at_] - '0');
      if (v > (std::uint64_t{1} << 63) / 10) return false;
      v = v * 10 + d;
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (v > limit) return false;
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Members that are not an object with integer "s" and "t" and a text "h" are dropped: an
// entry is only ever trusted when size and time both match, so losing one costs a hash.
std::unordered_map<std::string, hashEntry> decodeEntries(const std::string& text) {
  // The launcher's own files take the fast way; a file written otherwise is read in full.
  if (auto compact = compactReader(text).read()) return std::move(*compact);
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
  if (Result<std::string> text = readSmallFile(path_, kHashCacheLimit)) loaded_ = decodeEntries(*text);
}

std::string hashCache::keyOf(std::string_view releasePath) { return lowerCase(cleanRel(releasePath)); }

std::optional<std::string> hashCache::lookup(std::string_view releasePath, const FileInfo& info) {
  const std::string key = keyOf(releasePath);
  auto answer = [&](const hashEntry& e) -> std::optional<std::string> {
    if (e.Size != info.Size || e.MTime != info.MTime) return std::nullopt;
    return e.SHA;
  };
  // Until the first store the entries are the loaded ones, which never change: the plan's
  // workers look them up side by side without a lock.
  if (anyStored_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (const auto it = stored_.find(key); it != stored_.end()) return answer(it->second);
  }
  const auto it = loaded_.find(key);
  if (it == loaded_.end()) return std::nullopt;
  return answer(it->second);
}

void hashCache::store(std::string_view releasePath, const FileInfo& info, std::string_view digest) {
  std::string key = keyOf(releasePath);
  hashEntry entry{info.Size, info.MTime, lowerCase(digest)};
  std::lock_guard lock(mu_);
  stored_.insert_or_assign(std::move(key), std::move(entry));
  dirty_ = true;
  anyStored_.store(true, std::memory_order_release);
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
    // A stored entry replaces the loaded one of its key.
    std::vector<const std::pair<const std::string, hashEntry>*> sorted;
    sorted.reserve(loaded_.size() + stored_.size());
    for (const auto& member : stored_) sorted.push_back(&member);
    for (const auto& member : loaded_) {
      if (!stored_.contains(member.first)) sorted.push_back(&member);
    }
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
