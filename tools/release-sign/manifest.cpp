#include "tools/release-sign/manifest.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/distinct_paths.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/hash_file.h"
#include "tools/release-sign/pieces.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

// One file seen by the walk. The relative path goes into the manifest and into messages, the full
// one is used to open the file.
struct Found {
  std::string rel;   // below the game folder, "/"-separated, as written on disk
  std::string full;  // the local path
};

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates): JSON holds nothing else.
bool isUtf8(std::string_view text) {
  // Each round consumes one whole character, so i is always at a lead byte here. Empty text
  // passes.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
    // them may lead. Starting at C2 also means a two-byte form needs no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    // Text cut off inside a character is refused before its missing bytes are read.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 0x82 and ends as
      // 0x20AC, the euro sign.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Lead bytes alone do not rule these out: E0 80 80 decodes to 0, an overlong form, and ED A0
    // 80 to 0xD800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Depth-first below folder without following links; anything but folders and regular files
// is refused, since the launcher could install nothing else.
bool matches(const std::string& pattern, std::string_view path);

bool excluded(const std::vector<std::string>& patterns, const std::string& path, std::vector<char>& used) {
  bool any = false;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (matches(patterns[i], path)) {
      used[i] = 1;
      any = true;
    }
  }
  return any;
}

core::Status walk(const std::string& folder, const std::string& rel, const std::vector<std::string>& exclude,
                  std::vector<char>& used, std::vector<Found>& out) {
  const core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(core::lastSysError("open folder", folder));
  auto entries = core::listFolder(dir.get(), folder, core::EntryDetail::Stat);
  if (!entries) return fail(entries.error());
  for (const core::FolderEntry& e : *entries) {
    const std::string& name = e.name;
    const struct stat& st = e.info;
    const std::string full = folder + "/" + name;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // Left out before it is judged: an excluded link or folder of links is no error.
    if (excluded(exclude, S_ISDIR(st.st_mode) ? path + "/" : path, used)) continue;
    if (S_ISLNK(st.st_mode)) {
      return fail(Error(quote(path) + " is a symbolic link; a release holds only regular files"));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(full, path, exclude, used, out); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(Error(quote(path) + " is a device, FIFO or socket; a release holds only regular files"));
    }
    out.push_back({path, full});
  }
  return {};
}

bool matches(const std::string& pattern, std::string_view path) {
  // Names compare without regard to case, as the launcher compares them.
  return ::fnmatch(core::foldCase(pattern).c_str(), core::foldCase(path).c_str(), 0) == 0;
}

// Hashes every file on worker threads, and chunks those of at least chunkMinFile bytes (when
// not 0); the size and mode are those of the handle read.
core::Result<std::vector<core::File>> hashAll(const std::vector<Found>& found, std::int64_t chunkMinFile,
                                              std::vector<char>& secret) {
  std::vector<core::File> files(found.size());
  secret.assign(found.size(), 0);
  std::vector<std::optional<Error>> errors(found.size());
  core::Status ran = core::forEachParallel(found.size(), [&](std::size_t i) {
    auto opened = core::openRegularFile(found[i].full, core::FollowLinks::No);
    if (!opened) {
      errors[i] = opened.error();
      return;
    }
    if (!opened->regular()) {
      errors[i] = Error(quote(found[i].rel) + " stopped being a regular file while it was read");
      return;
    }
    const core::UniqueFd fd(opened->fd);
    char head[4096];
    const ssize_t n = core::retryOnEintr([&] { return ::pread(fd.get(), head, sizeof head, 0); });
    if (looksSecret(found[i].rel, std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0))) secret[i] = 1;
    auto digest = core::hashDescriptor(fd.get(), found[i].full);
    if (!digest) {
      errors[i] = digest.error();
      return;
    }
    files[i].Path = found[i].rel;
    files[i].Size = static_cast<std::int64_t>(opened->info.st_size);
    files[i].SHA256 = *digest;
    files[i].Executable = (opened->info.st_mode & 0111) != 0;
    // Past the largest size a release lets carry pieces, a file is only ever fetched whole.
    if (chunkMinFile > 0 && files[i].Size >= chunkMinFile && files[i].Size <= core::kMaxChunkedFileSize) {
      auto index = indexFile(fd.get(), files[i].Size, found[i].full);
      if (!index) {
        errors[i] = index.error();
        return;
      }
      files[i].Chunks = index->ref;
    }
  });
  if (!ran) return fail(ran.error());
  for (auto& e : errors) {
    if (e) return fail(*e);
  }
  return files;
}

// flag selects the member to set, so one function serves --executable and --critical. It only ever
// sets flags: a file executable by its mode stays so when no pattern names it.
core::Status markByPatterns(std::vector<core::File>& files, const std::vector<std::string>& patterns,
                            std::string_view option, bool core::File::*flag) {
  for (const std::string& pattern : patterns) {
    bool any = false;
    for (core::File& f : files) {
      if (matches(pattern, f.Path)) f.*flag = any = true;
    }
    // A pattern that names nothing is almost always a typo that would leave files unprotected.
    if (!any) return fail(Error(std::string(option) + " " + quote(pattern) + " matches no file"));
  }
  return {};
}

}  // namespace

bool looksSecret(std::string_view path, std::string_view head) {
  std::string p(1, '/');
  p += core::lowerCase(path);
  if (p.find("/.git/") != std::string::npos || p.ends_with("/.ds_store")) return true;
  // PEM private keys of every kind: "-----BEGIN PRIVATE KEY-----", "... RSA PRIVATE KEY-----", ...
  for (auto at = head.find("-----BEGIN "); at != std::string_view::npos; at = head.find("-----BEGIN ", at + 1)) {
    const auto end = head.find("-----", at + 11);
    if (end != std::string_view::npos && head.substr(at, end - at).ends_with("PRIVATE KEY")) return true;
  }
  return false;
}

core::Status checkDistinctPaths(const std::vector<core::File>& files) { return core::distinctPaths(files); }

ManifestPathCap manifestPathCap(const std::string& channel) {
  if (channel.starts_with("linux-")) return {kMaxLinuxManifestPath, "Linux"};
  if (channel.starts_with("macos-")) return {kMaxManifestPath, "macOS"};
  return {kMaxManifestPath, "macOS, the strictest system the launcher is built for"};
}

core::Result<core::Release> buildManifest(const ManifestOptions& o, core::Timestamp::TimePoint now) {
  const ManifestPathCap cap = manifestPathCap(o.channel);
  std::vector<Found> found;
  std::vector<char> usedExclude(o.exclude.size(), 0);
  if (auto s = walk(o.dir, "", o.exclude, usedExclude, found); !s) return fail(s.error());
  for (std::size_t i = 0; i < o.exclude.size(); ++i) {
    // As with the flags: a pattern that names nothing is most likely a typo, and a typo here
    // publishes what was meant to stay out.
    if (usedExclude[i] == 0) return fail(Error("--exclude " + quote(o.exclude[i]) + " matches no file"));
  }
  for (const Found& f : found) {
    if (!isUtf8(f.rel)) return fail(Error(quote(f.rel) + " is not a UTF-8 name"));
    if (!core::isCleanRel(f.rel) || core::cleanRel(f.rel) != f.rel) {
      return fail(Error(quote(f.rel) + " is a path the launcher refuses or rewrites"));
    }
    if (f.rel.size() > cap.bytes) {
      return fail(Error(core::quoteShort(f.rel) + " is " + std::to_string(f.rel.size()) +
                        " bytes long; a release path has at most " + std::to_string(cap.bytes) +
                        ", so that it fits under any game folder on " + cap.system));
    }
  }
  if (o.chunkMinFile < 0) return fail(Error("the least size of a chunked file cannot be negative"));
  std::vector<char> secret;
  auto files = hashAll(found, o.chunkMinFile, secret);
  if (!files) return fail(files.error());
  std::vector<char> usedInclude(o.include.size(), 0);
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const bool taken = excluded(o.include, (*files)[i].Path, usedInclude);
    if (secret[i] != 0 && !taken) secrets.push_back(quote((*files)[i].Path));
  }
  for (std::size_t i = 0; i < o.include.size(); ++i) {
    if (usedInclude[i] == 0) return fail(Error("--include " + quote(o.include[i]) + " matches no file"));
  }
  if (!secrets.empty()) {
    std::string list;
    for (std::size_t i = 0; i < secrets.size() && i < 5; ++i) list += (i == 0 ? "" : ", ") + secrets[i];
    if (secrets.size() > 5) list += fmt::format(" and {} more", secrets.size() - 5);
    return fail(
        Error(fmt::format("{} {} like a secret (a private key, a .git folder, a .DS_Store) and would be "
                          "published to every player; leave it out with --exclude, or name it with "
                          "--include if the game needs it",
                          list, secrets.size() == 1 ? "looks" : "look")));
  }
  if (auto s = markByPatterns(*files, o.executable, "--executable", &core::File::Executable); !s)
    return fail(s.error());
  if (auto s = markByPatterns(*files, o.critical, "--critical", &core::File::Critical); !s) return fail(s.error());
  // The launcher compares the program with the file paths as written, so write it the way
  // the paths are written: "./bin/game" names the file "bin/game".
  const std::string exe = core::isCleanRel(o.launchExe) ? core::cleanRel(o.launchExe) : o.launchExe;
  for (core::File& f : *files) {
    if (core::slashEqual(f.Path, exe)) f.Critical = true;
  }
  if (auto s = checkDistinctPaths(*files); !s) return fail(s.error());

  core::Release r;
  r.Channel = o.channel;
  r.Sequence = o.sequence;
  r.Version = o.version;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  r.Issued = core::Timestamp::fromUtc(seconds);
  if (o.validForDays) r.ValidUntil = core::Timestamp::fromUtc(seconds + std::chrono::days(*o.validForDays));
  r.MinLauncher = o.minLauncher;
  r.Files = std::move(*files);
  r.Launch.Exe = exe;
  r.Launch.Args = o.args;
  r.Launch.Cwd = o.cwd;
  r.Notes = o.notes;
  for (const std::string* text : {&r.Channel, &r.Version, &r.Launch.Exe, &r.Launch.Cwd, &r.Notes}) {
    if (!isUtf8(*text)) return fail(Error(quote(*text) + " is not UTF-8 text"));
  }
  for (const std::string& a : r.Launch.Args) {
    if (!isUtf8(a)) return fail(Error(quote(a) + " is not UTF-8 text"));
  }
  // Read back what will be written, with the launcher's own decoding and checks.
  return core::decodeValidRelease(core::releaseToJson(r).dump());
}

// Indented for people to read, with a final newline. Signing covers a file's exact bytes, so any
// change to this layout changes what is signed.
std::string manifestText(const core::Release& release) { return core::releaseToJson(release).dump(2) + "\n"; }

}  // namespace vy::sign
