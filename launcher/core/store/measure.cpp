#include "launcher/core/store/measure.h"

#include <fmt/format.h>

#include "launcher/core/release/paths.h"
#include "launcher/core/store/folder_scan.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The file information of localPath, or the state that it already decides.
struct Examined {
  std::optional<FileInfo> info;
  std::optional<Measurement> decided;
};

Examined examine(const std::string& localPath) {
  Result<FileInfo> info = statFile(localPath);
  if (!info) {
    if (isNotExist(info.error())) return {std::nullopt, Measurement(FileMissing)};
    return {std::nullopt, Measurement(fail(info.error()))};
  }
  if (info->IsDir) {
    return {std::nullopt, Measurement(fail(Error("expected a file, found a directory: " + localPath)))};
  }
  // A FIFO would block the open and a device such as /dev/zero never ends: neither is the
  // release's file, so the update replaces it. Links are followed, so a link to one counts too.
  if (info->IsSpecial) return {std::nullopt, Measurement(FileChanged)};
  return {*info, std::nullopt};
}

Measurement compare(const std::string& digest, const File& file) {
  return hashesEqual(digest, file.SHA256) ? FileOK : FileChanged;
}

}  // namespace

Measurement measure(const std::string& localPath, const File& file) {
  Examined ex = examine(localPath);
  if (ex.decided) return std::move(*ex.decided);
  if (ex.info->Size != file.Size) return FileChanged;
  // The handle is checked again: something other than a regular file swapped in since the
  // stat counts as changed without being read.
  Result<std::optional<std::string>> digest = hashRegularFile(localPath);
  if (!digest) return fail(digest.error());
  if (!*digest) return FileChanged;
  return compare(**digest, file);
}

Measurement measureCached(std::string_view root, const File& file, hashCache* cache, CacheUse use,
                          const folderScan* scan) {
  const bool defaults = isSettingsDefaults(file.Path);
  const std::string localPath = joinInstall(root, defaults ? kSettingsDefaultsName : file.Path);
  if (file.Critical || cache == nullptr) return measure(localPath, file);
  // A regular file the walk saw is what stat would report (the walk follows no link, so the
  // path leads there without one); the settings defaults live in the launcher folder, which it skips.
  std::optional<FileInfo> seen;
  if (scan != nullptr && !defaults) seen = scan->regularFile(cleanRel(file.Path));
  Examined ex = seen ? Examined{*seen, std::nullopt} : examine(localPath);
  if (ex.decided) return std::move(*ex.decided);
  // A size difference decides without the cache, which is neither read nor changed.
  if (ex.info->Size != file.Size) return FileChanged;
  if (use == CacheUse::Trust) {
    if (std::optional<std::string> cached = cache->lookup(file.Path, *ex.info)) {
      return hashesEqual(*cached, file.SHA256) ? FileOK : FileChanged;
    }
  }
  Result<std::optional<std::string>> digest = hashRegularFile(localPath);
  if (!digest) return fail(digest.error());
  if (!*digest) return FileChanged;  // swapped for a special file since the stat: nothing to remember
  // Stored with the information taken before hashing: a file that changes meanwhile shows
  // a different time next run and is hashed again.
  cache->store(file.Path, *ex.info, **digest);
  return compare(**digest, file);
}

Measurement measureOpen(int fd, const File& file) {
  Result<FileInfo> info = statOpen(fd, file.Path);
  if (!info) return fail(info.error());
  if (info->IsSpecial || info->Size != file.Size) return FileChanged;
  Result<std::string> digest = hashDescriptor(fd, file.Path);
  if (!digest) return fail(digest.error());
  return compare(*digest, file);
}

Result<std::vector<File>> VerifyCritical(std::string_view root, const Release& release) {
  std::vector<File> bad;
  for (const File& file : release.Files) {
    if (!file.Critical) continue;
    Measurement m = measure(filePath(root, file.Path), file);
    if (!m) return fail(m.error());
    if (*m != FileOK) bad.push_back(file);
  }
  return bad;
}

}  // namespace vy::core
