#include "launcher/core/release/distinct_paths.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/normal_form.h"
#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// The three names a path goes by: its composed form, and that form case-folded (nameKey) and
// lower-cased (each composed again). Folding and lower-casing disagree on a few letters (final
// sigma): both are used by the launcher, so both must keep the paths apart.
enum keyKind : std::size_t { kForm, kFold, kLower, kKinds };

struct pathKeys {
  std::string clean;
  std::string key[kKinds];
};

pathKeys keysOf(std::string_view path) {
  pathKeys k;
  k.clean = cleanRel(path);
  k.key[kForm] = composedForm(k.clean);
  k.key[kFold] = composedForm(foldCase(k.key[kForm]));
  k.key[kLower] = composedForm(lowerCase(k.key[kForm]));
  return k;
}

std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A key's hash beside the file it belongs to; sorted, equal keys sit together in file order.
struct hashed {
  std::uint64_t hash;
  std::uint32_t file;
  friend bool operator<(const hashed& a, const hashed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.file < b.file;
  }
};

// For each file, the first earlier file with the same key of kind, when there is one. Only
// the hashes of the keys are kept for every file; keys are made again for the few files whose
// hashes meet, so that a release of many files costs a few bytes per file here.
void firstEarlier(const std::vector<File>& files, const std::vector<hashed>& sorted, keyKind kind,
                  std::vector<std::uint32_t>& earlier) {
  for (std::size_t at = 0; at < sorted.size();) {
    std::size_t end = at + 1;
    while (end < sorted.size() && sorted[end].hash == sorted[at].hash) ++end;
    if (end - at > 1) {
      // Files of one hash, in file order; equal keys among them are one name.
      std::vector<std::pair<std::string, std::uint32_t>> run;
      for (std::size_t i = at; i < end; ++i)
        run.emplace_back(keysOf(files[sorted[i].file].Path).key[kind], sorted[i].file);
      for (std::size_t i = 0; i < run.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (run[j].first == run[i].first) {
            earlier[run[i].second] = run[j].second;
            break;
          }
        }
      }
    }
    at = end;
  }
}

}  // namespace

Status distinctPaths(const std::vector<File>& files) {
  const std::size_t n = files.size();
  // Files are numbered in 32 bits: a release of 4 billion files is far beyond any download.
  std::vector<hashed> sorted[kKinds];
  for (auto& s : sorted) s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const pathKeys k = keysOf(files[i].Path);
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      sorted[kind].push_back({hashOf(k.key[kind]), static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<std::uint32_t> earlier[kKinds];
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    std::sort(sorted[kind].begin(), sorted[kind].end());
    earlier[kind].assign(n, kNone);
    firstEarlier(files, sorted[kind], static_cast<keyKind>(kind), earlier[kind]);
  }
  // The first file, in release order, that names an earlier one, and in the order composed
  // forms, folded, lower-cased: a pair that differs only in normal form is named for what it is.
  // Two spellings of one composed form that clean to the same path are no normal-form pair;
  // folding then finds them.
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::uint32_t j = earlier[kForm][i]; j != kNone && cleanRel(files[j].Path) != cleanRel(files[i].Path)) {
      return fail(Error(quote(files[j].Path) + " and " + quote(files[i].Path) +
                        " name one file where Unicode normal forms are not told apart"));
    }
    for (const keyKind kind : {kFold, kLower}) {
      if (const std::uint32_t j = earlier[kind][i]; j != kNone) {
        return fail(Error(quote(files[j].Path) + " and " + quote(files[i].Path) +
                          " name one file where letter case is not told apart"));
      }
    }
  }
  // Every folded key now names one file. A file whose key is a folder of another path: of such
  // files the one whose key sorts first, with the first path, in release order, below it.
  const std::vector<hashed>& folded = sorted[kFold];
  std::optional<std::pair<std::string, std::uint32_t>> file;  // its key and position
  std::uint32_t below = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = nameKey(files[i].Path);
    if (key.find('/') == std::string::npos) continue;
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      const std::string_view folder(key.data(), slash);
      const std::uint64_t h = hashOf(folder);
      for (auto it = std::lower_bound(folded.begin(), folded.end(), hashed{h, 0}); it != folded.end() && it->hash == h;
           ++it) {
        std::string other = nameKey(files[it->file].Path);
        if (other != folder) continue;
        if (!file || other < file->first) {
          file.emplace(std::move(other), it->file);
          below = static_cast<std::uint32_t>(i);
        }
      }
    }
  }
  if (file) {
    return fail(Error(quote(files[file->second].Path) + " is a file, but " + quote(files[below].Path) +
                      " needs it to be a folder"));
  }
  return {};
}

}  // namespace vy::core
