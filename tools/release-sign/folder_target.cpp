#include "tools/release-sign/folder_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/hash_file.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/publish.h"
#include "tools/release-sign/publish_sources.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

constexpr mode_t kServed = 0644;

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An empty temporary file beside target, named so that it is never taken for a published one.
core::Result<std::pair<core::UniqueFd, std::string>> tempBeside(const std::string& target) {
  std::string name = parentOf(target) + "/." + nameOf(target) + ".vypub-XXXXXX";
  core::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(core::lastSysError("create", name));
  if (::fchmod(fd.get(), kServed) != 0) {
    Error e = core::lastSysError("chmod", name);
    fd.reset();
    ::unlink(name.c_str());
    return fail(e);
  }
  return std::pair{std::move(fd), name};
}

// Copies from (already open) into a flushed temporary beside target while hashing, and
// renames it into place only when size and hash are the expected ones.
core::Status copyChecked(int from, const std::string& what, const std::string& target, const core::File& f) {
  auto temp = tempBeside(target);
  if (!temp) return fail(temp.error());
  auto& [file, tempPath] = *temp;
  const int fd = file.get();
  core::Sha256Stream sha;
  std::int64_t size = 0;
  std::vector<std::uint8_t> buf(1 << 20);
  core::Status st;
  for (;;) {
    if (st = stopIfInterrupted(); !st) break;
    auto got = core::readFull(from, buf, what);
    if (!got) {
      st = fail(got.error());
      break;
    }
    const std::size_t n = *got;
    if (n == 0) break;
    sha.update({buf.data(), n});
    size += static_cast<std::int64_t>(n);
    if (st = core::writeAll(fd, std::span<const std::uint8_t>(buf.data(), n), tempPath); !st) break;
  }
  if (st) {
    const std::string digest = sha.finishHex();
    if (size != f.Size || digest != f.SHA256) st = fail(notTheManifestsFile(what, size, digest, f));
  }
  if (st) st = core::syncFile(fd, tempPath);
  if (core::Status closed = file.close(tempPath); !closed && st) st = closed;
  if (st && ::rename(tempPath.c_str(), target.c_str()) != 0) st = fail(core::lastSysError("rename", tempPath));
  if (!st) ::unlink(tempPath.c_str());
  return st;
}

// The object of f. The source is read and checked against the manifest even when the object
// exists (always when onlyCheck), so a stale manifest never goes live. Sets *written when a
// new object was made.
core::Status storeObject(const std::string& dir, const std::string& objects, const core::File& f, bool onlyCheck,
                         bool dryRun, SourceCache* sources, bool* written) {
  if (auto st = stopIfInterrupted(); !st) return st;
  const std::string rel = core::cleanRel(f.Path);
  const std::string source = dir + "/" + rel;
  const auto readAt = std::chrono::system_clock::now();
  auto opened = core::openRegularFile(source, core::FollowLinks::No);
  if (!opened) return fail(opened.error());
  if (!opened->regular()) return fail(Error(quote(source) + " is not a regular file"));
  const core::UniqueFd fd(opened->fd);
  const std::string object = objects + "/" + f.SHA256;
  struct stat st {};
  core::Status result;
  const bool present = ::lstat(object.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == f.Size;
  if ((onlyCheck || present) && opened->info.st_size == f.Size && sources != nullptr &&
      sources->holds(rel, opened->info, f.SHA256)) {
    // Checked by an earlier publish and not changed since.
  } else if (onlyCheck || present || dryRun) {
    auto digest = core::hashDescriptor(fd.get(), source);
    if (!digest) {
      result = fail(digest.error());
    } else if (opened->info.st_size != f.Size || *digest != f.SHA256) {
      result = fail(notTheManifestsFile(source, opened->info.st_size, *digest, f));
    } else {
      if (sources != nullptr) sources->record(rel, opened->info, f.SHA256, readAt);
      if (dryRun && !onlyCheck && !present) *written = true;
    }
  } else {
    result = copyChecked(fd.get(), source, object, f);
    *written = static_cast<bool>(result);
    if (*written) {
      if (sources != nullptr) sources->record(rel, opened->info, f.SHA256, readAt);
      activity().wrote(f.Size);
    }
  }
  if (result) activity().step(1, f.Size);
  return result;
}

// files/<channel>/<path> becomes the object's bytes: a hard link where the file system
// allows one, else a copy; either way through a temporary and a rename.
// Older releases may have left a file where this path needs a folder, or a folder where it
// needs a file. Those entries are the paths' old bytes only; clients of older releases that are
// still fetching get their files from objects/, so the entries go.
core::Status clearWay(const std::string& base, const std::string& rel) {
  std::error_code ec;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = base + "/" + rel.substr(0, slash);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) break;  // nothing below it exists either
    if (!S_ISDIR(st.st_mode) && ::unlink(folder.c_str()) != 0) return fail(core::lastSysError("remove", folder));
  }
  const std::string target = base + "/" + rel;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::filesystem::remove_all(target, ec);
    if (ec) return fail(core::sysError(ec.value(), "remove", target));
  }
  return {};
}

core::Status placeFile(const std::string& object, const std::string& base, const std::string& rel,
                       const core::File& f) {
  const std::string target = base + "/" + rel;
  struct stat have {
  }, want{};
  if (::stat(object.c_str(), &want) != 0) return fail(core::lastSysError("stat", object));
  if (::lstat(target.c_str(), &have) == 0 && have.st_dev == want.st_dev && have.st_ino == want.st_ino) return {};
  if (auto s = clearWay(base, rel); !s) return s;
  if (auto s = core::makeFolders(parentOf(target), 0755); !s) return s;
  auto temp = tempBeside(target);
  if (!temp) return fail(temp.error());
  temp->first.reset();
  const std::string& tempPath = temp->second;
  ::unlink(tempPath.c_str());  // the name is ours; link needs it free
  if (::link(object.c_str(), tempPath.c_str()) == 0) {
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
      Error e = core::lastSysError("rename", tempPath);
      ::unlink(tempPath.c_str());
      return fail(e);
    }
    return {};
  }
  const core::UniqueFd from(::open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!from.valid()) return fail(core::lastSysError("open", object));
  return copyChecked(from.get(), object, target, f);
}

}  // namespace

core::Result<std::optional<std::string>> FolderTarget::readSmall(const std::string& key, std::int64_t limit) {
  auto bytes = core::readSmallFile(out_ + "/" + key, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (core::isNotExist(bytes.error())) return std::optional<std::string>{};
  return fail(bytes.error());
}

core::Result<std::size_t> FolderTarget::storeObjects(const std::string& dir, const std::vector<core::File>& list) {
  const std::string objects = out_ + "/objects";
  if (!dryRun_) {
    if (auto s = core::makeFolders(objects, 0755); !s) return fail(s.error());
  }
  // The first file of each digest writes its object, the others with the same bytes are only checked.
  std::vector<char> first(list.size(), 0);
  {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) first[i] = seen.insert(list[i].SHA256).second ? 1 : 0;
  }
  std::vector<std::optional<Error>> errors(list.size());
  std::vector<char> written(list.size(), 0);
  core::Status ran = core::forEachParallel(list.size(), [&](std::size_t i) {
    bool w = false;
    if (auto s = storeObject(dir, objects, list[i], first[i] == 0, dryRun_, sources_, &w); !s) errors[i] = s.error();
    written[i] = w ? 1 : 0;
  });
  if (!ran) return fail(ran.error());
  std::vector<Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(*e);
  }
  if (!failed.empty()) return fail(*core::join(std::move(failed)));
  std::size_t count = 0;
  for (char w : written) count += w != 0 ? 1 : 0;
  if (dryRun_) return count;
  if (auto s = core::syncFolder(objects); !s) return fail(s.error());
  return count;
}

core::Status FolderTarget::placeFiles(const std::string& channel, const std::vector<core::File>& list,
                                      const core::Release* /*live*/) {
  const std::string objects = out_ + "/objects";
  const std::string files = out_ + "/files/" + channel;
  if (dryRun_) {
    for (const core::File& f : list) {
      struct stat have {
      }, want{};
      const std::string target = files + "/" + core::cleanRel(f.Path);
      const bool same = ::lstat(target.c_str(), &have) == 0 && ::stat((objects + "/" + f.SHA256).c_str(), &want) == 0 &&
                        have.st_dev == want.st_dev && have.st_ino == want.st_ino;
      if (!same) activity().wrote(0);
      activity().step(1, 0);
    }
    return {};
  }
  if (auto s = core::makeFolders(files, 0755); !s) return s;
  std::set<std::string> folders;
  for (const core::File& f : list) {
    if (auto s = stopIfInterrupted(); !s) return s;
    activity().step(1, 0);
    const std::string target = files + "/" + core::cleanRel(f.Path);
    if (auto s = placeFile(objects + "/" + f.SHA256, files, core::cleanRel(f.Path), f); !s) return s;
    folders.insert(parentOf(target));
  }
  for (const std::string& folder : folders) {
    if (auto s = core::syncFolder(folder); !s) return s;
  }
  return {};
}

core::Status FolderTarget::writeSmall(const std::string& key, std::string_view text) {
  if (dryRun_) return {};
  if (auto s = core::writeAtomic(out_ + "/" + key, text, kServed); !s) return s;
  activity().wrote(static_cast<std::int64_t>(text.size()));
  return {};
}

core::Result<std::map<std::string, std::int64_t>> FolderTarget::listStored(const std::string& folder) {
  const std::string path = out_ + "/" + folder;
  std::map<std::string, std::int64_t> names;
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return names;
    return fail(core::lastSysError("open folder", path));
  }
  auto entries = core::listFolder(fd.get(), path, core::EntryDetail::Stat);
  if (!entries) return fail(entries.error());
  // Only plain files count as stored; anything else at a name is replaced by the rename.
  for (const core::FolderEntry& e : *entries) {
    if (S_ISREG(e.info.st_mode)) names.emplace(e.name, e.info.st_size);
  }
  return names;
}

FolderTarget::~FolderTarget() {
  for (const auto& [folder, list] : pending_) {
    for (const auto& [temp, target] : list) ::unlink(temp.c_str());
  }
}

core::Status FolderTarget::putStored(const std::string& folder, const std::string& name,
                                     std::span<const std::uint8_t> bytes) {
  const std::string target = out_ + "/" + folder + "/" + name;
  if (dryRun_) {
    activity().wrote(static_cast<std::int64_t>(bytes.size()));
    return {};
  }
  if (auto s = core::makeFolders(parentOf(target), 0755); !s) return s;
  auto temp = tempBeside(target);
  if (!temp) return fail(temp.error());
  auto& [file, tempPath] = *temp;
  core::Status st = core::writeAll(file.get(), bytes, tempPath);
  if (core::Status closed = file.close(tempPath); !closed && st) st = closed;
  if (!st) {
    ::unlink(tempPath.c_str());
    return st;
  }
  const std::lock_guard lock(pendingMutex_);
  pending_[folder].emplace_back(tempPath, target);
  activity().wrote(static_cast<std::int64_t>(bytes.size()));
  return {};
}

core::Status FolderTarget::syncStored(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> list;
  {
    const std::lock_guard lock(pendingMutex_);
    if (auto it = pending_.find(folder); it != pending_.end()) {
      list = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (list.empty()) return {};
  const std::string path = out_ + "/" + folder;
  // Every document is flushed before its name appears: a name, once there, is never written
  // again, so a piece cut short by a crash would stay broken.
  core::Status st;
#ifdef __linux__
  // One flush of the file system for all of them; one per piece would cost more than the rest.
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    st = fail(core::lastSysError("open", path));
  } else if (::syncfs(fd.get()) != 0) {
    st = fail(core::lastSysError("sync", path));
  }
#else
  std::vector<std::optional<Error>> errors(list.size());
  core::Status ran = core::forEachParallel(list.size(), [&](std::size_t i) {
    const core::UniqueFd file(::open(list[i].first.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
      errors[i] = core::lastSysError("open", list[i].first);
    } else if (auto s = core::syncFile(file.get(), list[i].first); !s) {
      errors[i] = s.error();
    }
  });
  if (!ran) return fail(ran.error());
  for (auto& e : errors) {
    if (e && st) st = fail(*e);
  }
#endif
  std::size_t renamed = 0;
  for (; st && renamed < list.size(); ++renamed) {
    const auto& [temp, target] = list[renamed];
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      st = fail(core::lastSysError("rename", temp));
      break;
    }
  }
  // The temporaries not renamed, the failed one among them.
  if (!st) {
    for (std::size_t i = renamed; i < list.size(); ++i) ::unlink(list[i].first.c_str());
    return st;
  }
  return core::syncFolder(path);
}

}  // namespace vy::sign
