#include "launcher/core/store/hash_cache.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/compact_json.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_bounded.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// Some 150 bytes per entry: room for several hundred thousand files. A larger file counts as
// damaged and costs a rehash.
constexpr std::int64_t kHashCacheLimit = std::int64_t{64} << 20;

// One member as read: views into the text, or into the general reader's document.
struct rawEntry {
  std::string_view Key;
  std::int64_t Size = 0;
  std::int64_t MTime = 0;
  std::string_view SHA;
};

// Reads the one form that save writes, {"key":{"s":N,"t":N,"h":"text"},...} without blanks,
// keys in ascending byte order and each once, keys and digests of printable ASCII without
// escapes, in one pass with every index checked, a window of the file at a time: each entry
// goes to the sink as it is read, so the text is never held whole. Anything else (another
// valid form included, or an entry longer than the window) is left to the general reader:
// false means "not this form", never "damaged".
class compactReader {
 public:
  compactReader(int fd, const std::string& path, std::int64_t limit) : fd_(fd), path_(path), limit_(limit) {}

  template <class Sink>
  bool read(Sink sink) {
    if (!fill() || !take('{')) return false;
    if (take('}')) return fill() && end();
    std::string lastKey;
    for (;;) {
      if (!fill()) return false;
      rawEntry e;
      if (!plainText(e.Key) || !take(R"(:{"s":)") || !integer(e.Size) || !take(R"(,"t":)") || !integer(e.MTime) ||
          !take(R"(,"h":)") || !plainText(e.SHA) || !take('}')) {
        return false;
      }
      // A repeated key, or one out of order, is for the general reader, which keeps the last.
      if (!lastKey.empty() && !(lastKey < e.Key)) return false;
      if (e.Key.empty()) return false;
      lastKey.assign(e.Key);
      sink(e);
      if (take('}')) break;
      if (!take(',')) return false;
    }
    return fill() && end();
  }

 private:
  static constexpr std::size_t kWindow = 256 * 1024;

  // Keeps at least kWindow unread bytes in the buffer, or all that is left of the file.
  bool fill() {
    if (buf_.size() - cur_.at >= kWindow || eof_) return true;
    buf_.erase(0, cur_.at);
    cur_ = {};
    while (!eof_ && buf_.size() < 2 * kWindow) {
      const std::size_t had = buf_.size();
      buf_.resize(had + kWindow);
      const Result<std::size_t> n = readFull(fd_, {reinterpret_cast<std::uint8_t*>(buf_.data()) + had, kWindow}, path_);
      buf_.resize(had + (n ? *n : 0));
      if (!n) return false;
      if (*n < kWindow) eof_ = true;
      read_ += static_cast<std::int64_t>(*n);
      // The file may grow while it is read: the limit holds for what is read.
      if (read_ > limit_) return false;
    }
    cur_.text = buf_;
    return true;
  }
  bool end() const { return eof_ && cur_.at == buf_.size(); }
  bool take(std::string_view word) { return cur_.take(word); }
  bool take(char c) { return cur_.take(c); }
  bool plainText(std::string_view& out) { return cur_.plainText(out); }
  bool integer(std::int64_t& out) { return cur_.integer(out); }

  const int fd_;
  const std::string& path_;
  const std::int64_t limit_;
  std::string buf_;
  compactCursor cur_;  // over buf_, rebound at every fill
  std::int64_t read_ = 0;
  bool eof_ = false;
};

// The 32 bytes that 64 lower-case hexadecimal digits spell; none for any other text.
std::optional<std::array<std::uint8_t, 32>> digestBytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// A JSON text as dump() writes it. Keys and digests are nearly always printable ASCII
// without a quote or a backslash, which need no escaping; the rest go through the library,
// which also refuses what is not UTF-8.
void appendQuoted(std::string& out, std::string_view text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
  if (!plain) {
    out += nlohmann::json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendHex(std::string& out, const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
}

}  // namespace

hashCache::hashCache(std::string path, std::string root) : path_(std::move(path)), root_(std::move(root)) {
  // The launcher's own files are packed as they are read; a file written otherwise is read
  // in full by the general reader.
  {
    Result<OpenedFile> opened = openRegularFile(path_, FollowLinks::No);
    if (!opened || !opened->regular()) return;
    const UniqueFd owned(opened->fd);
    if (opened->info.st_size > kHashCacheLimit) return;
    if (compactReader(owned.get(), path_, kHashCacheLimit).read([&](const rawEntry& e) {
          pack(e.Key, e.Size, e.MTime, e.SHA);
        }))
      return;
  }
  loaded_ = {};
  keys_.clear();
  keyBytes_ = 0;
  loadedOdd_.clear();
  if (Result<std::string> text = readSmallFile(path_, kHashCacheLimit)) loadGeneral(*text);
}

void hashCache::pack(std::string_view key, std::int64_t size, std::int64_t mtime, std::string_view sha) {
  const auto bytes = digestBytes(sha);
  std::optional<std::uint32_t> at;
  if (bytes) at = keepKey(key);
  if (at) {
    loaded_.push_back({*at, static_cast<std::uint32_t>(key.size()), size, mtime, *bytes});
  } else {
    loadedOdd_.insert_or_assign(std::string(key), hashEntry{size, mtime, std::string(sha)});
  }
}

std::optional<std::uint32_t> hashCache::keepKey(std::string_view key) {
  if (key.size() > kKeyBlock) return std::nullopt;
  const std::size_t last = keys_.empty() ? 0 : (keys_.size() - 1) * kKeyBlock;  // where the last block begins
  if (keys_.empty() || keyBytes_ - last + key.size() > kKeyBlock) {
    // Offsets fit 32 bits: the file that holds the keys is at most kHashCacheLimit bytes, and
    // a block leaves unused less than the key that did not fit.
    if (keys_.size() * kKeyBlock >= 2 * static_cast<std::size_t>(kHashCacheLimit)) return std::nullopt;
    keys_.push_back(std::make_unique_for_overwrite<char[]>(kKeyBlock));
    keyBytes_ = (keys_.size() - 1) * kKeyBlock;
  }
  const std::size_t at = keyBytes_;
  std::copy(key.begin(), key.end(), keys_.back().get() + at % kKeyBlock);
  keyBytes_ += key.size();
  return static_cast<std::uint32_t>(at);
}

// Members that are not an object with integer "s" and "t" and a text "h" are dropped: an
// entry is only ever trusted when size and time both match, so losing one costs a hash.
void hashCache::loadGeneral(const std::string& text) {
  const auto parsed = jsonf::parseBounded(text);
  if (!parsed || !parsed->is_object()) return;
  std::vector<rawEntry> entries;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) continue;
    const auto s = value.find("s");
    const auto t = value.find("t");
    const auto h = value.find("h");
    if (s == value.end() || t == value.end() || h == value.end()) continue;
    if (!s->is_number_integer() || !t->is_number_integer() || !h->is_string()) continue;
    entries.push_back({key, s->get<std::int64_t>(), t->get<std::int64_t>(), h->get_ref<const std::string&>()});
  }
  // The document's members are unique; the packed ones are looked up in byte order.
  std::sort(entries.begin(), entries.end(), [](const rawEntry& a, const rawEntry& b) { return a.Key < b.Key; });
  for (const rawEntry& e : entries) pack(e.Key, e.Size, e.MTime, e.SHA);
}

const hashCache::packedEntry* hashCache::findLoaded(std::string_view key) const {
  const auto it = std::lower_bound(loaded_.begin(), loaded_.end(), key,
                                   [&](const packedEntry& e, std::string_view k) { return keyText(e) < k; });
  return it != loaded_.end() && keyText(*it) == key ? &*it : nullptr;
}

std::string hashCache::keyOf(std::string_view releasePath) { return lowerCase(cleanRel(releasePath)); }

std::optional<std::string> hashCache::lookup(std::string_view releasePath, const FileInfo& info) {
  const std::string key = keyOf(releasePath);
  auto matches = [&](std::int64_t size, std::int64_t mtime) { return size == info.Size && mtime == info.MTime; };
  // Until the first store the entries are the loaded ones, which never change: the plan's
  // workers look them up side by side without a lock.
  if (anyStored_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (const auto it = stored_.find(key); it != stored_.end()) {
      if (!matches(it->second.Size, it->second.MTime)) return std::nullopt;
      return it->second.SHA;
    }
  }
  if (const packedEntry* e = findLoaded(key)) {
    if (!matches(e->Size, e->MTime)) return std::nullopt;
    return hexEncode(e->SHA);
  }
  const auto it = loadedOdd_.find(key);
  if (it == loadedOdd_.end() || !matches(it->second.Size, it->second.MTime)) return std::nullopt;
  return it->second.SHA;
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
    struct member {
      std::string_view key;
      const hashEntry* entry = nullptr;     // stored or loaded as text
      const packedEntry* packed = nullptr;  // otherwise
    };
    std::vector<member> sorted;
    sorted.reserve(loaded_.size() + loadedOdd_.size() + stored_.size());
    for (const auto& [key, entry] : stored_) sorted.push_back({key, &entry, nullptr});
    for (const auto& [key, entry] : loadedOdd_) {
      if (!stored_.contains(key)) sorted.push_back({key, &entry, nullptr});
    }
    for (const packedEntry& e : loaded_) {
      if (stored_.empty() || !stored_.contains(std::string(keyText(e)))) sorted.push_back({keyText(e), nullptr, &e});
    }
    std::sort(sorted.begin(), sorted.end(), [](const member& a, const member& b) { return a.key < b.key; });
    // Written by hand so that each entry keeps the order s, t, h.
    bytes.reserve(sorted.size() * 120 + 2);
    auto out = std::back_inserter(bytes);
    bytes += '{';
    for (const member& m : sorted) {
      if (bytes.size() > 1) bytes += ',';
      appendQuoted(bytes, m.key);
      fmt::format_to(out, R"(:{{"s":{},"t":{},"h":)", m.entry != nullptr ? m.entry->Size : m.packed->Size,
                     m.entry != nullptr ? m.entry->MTime : m.packed->MTime);
      if (m.entry != nullptr) {
        appendQuoted(bytes, m.entry->SHA);
      } else {
        bytes += '"';
        appendHex(bytes, m.packed->SHA);
        bytes += '"';
      }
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
