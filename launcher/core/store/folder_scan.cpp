#include "launcher/core/store/folder_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/stat_time.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/plan.h"

namespace vy::core {
namespace {

// The listing of the folder open at fd, with each regular file stated when asked. An entry that
// goes between the listing and its fstatat keeps its listed type, unstated.
Result<std::vector<ScanEntry>> listAt(int fd, const std::string& path, folderScan::Detail detail) {
  auto listed = listFolder(fd, path, EntryDetail::Type, EntryOrder::ByName);
  if (!listed) return fail(listed.error());
  std::vector<ScanEntry> out;
  out.reserve(listed->size());
  for (FolderEntry& e : *listed) {
    ScanEntry s{std::move(e.name), static_cast<mode_t>(e.info.st_mode & S_IFMT)};
    if (detail == folderScan::Detail::Files && S_ISREG(s.Type)) {
      struct stat st {};
      if (::fstatat(fd, s.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        s.Type = st.st_mode & S_IFMT;
        if (S_ISREG(st.st_mode)) {
          s.Size = static_cast<std::int64_t>(st.st_size);
          s.MTime = modifiedNanos(st);
          s.Stated = true;
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The launcher's own folder among the root's entries: the one of its exact name, otherwise the
// first folder that differs from it only in case.
std::string launcherDirOf(const std::vector<ScanEntry>& entries) {
  for (const ScanEntry& e : entries) {
    if (e.Name == kLauncherDir) return e.Name;
  }
  for (const ScanEntry& e : entries) {
    if (e.isDir() && foldCase(e.Name) == kLauncherDir) return e.Name;
  }
  return "";
}

std::string childOf(std::string_view rel, std::string_view name) {
  std::string out(rel);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// Folders to list, handed to a bounded pool; a worker that lists one queues its subfolders.
class walker {
 public:
  walker(const std::string& root, folderScan::Detail detail, folderScan::folderMap& folders)
      : root_(root), detail_(detail), folders_(folders) {}

  void queue(std::string rel) { pending_.push_back(std::move(rel)); }

  void run() {
    // As many as the plan: a root of few folders often holds most of the game in one of them,
    // whose subfolders then go out to every thread. Listing throws nothing but allocation, and
    // a folder a failed worker did not list is left out as an unreadable one is.
    const std::size_t count = pending_.empty() ? 0 : static_cast<std::size_t>(planWorkers());
    (void)runWorkers(count, [this] { work(); });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) return;
      std::string rel = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      std::optional<std::vector<ScanEntry>> entries;
      // Out of memory, the folder is left out as an unreadable one is; every other worker
      // still sees this one finish, so none waits for it.
      try {
        const std::string path = root_ + "/" + rel;
        // Never through a link: the folder was listed as a real one, and a link put in its
        // place since then leads elsewhere.
        if (const Result<UniqueFd> fd = openFolderAt(AT_FDCWD, path, path)) {
          if (auto listed = listAt(fd->get(), path, detail_)) entries = std::move(*listed);
        }
      } catch (const std::bad_alloc&) {
        entries.reset();
      }
      lock.lock();
      --busy_;
      try {
        if (entries) {
          for (const ScanEntry& e : *entries) {
            if (e.isDir()) pending_.push_back(childOf(rel, e.Name));
          }
          folders_.emplace(std::move(rel), std::move(*entries));
        }
      } catch (const std::bad_alloc&) {
      }
      changed_.notify_all();
    }
  }

  const std::string& root_;
  const folderScan::Detail detail_;
  folderScan::folderMap& folders_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;  // guarded by mu_, like busy_ and folders_ while running
  int busy_ = 0;
};

}  // namespace

bool ScanEntry::isDir() const { return S_ISDIR(Type); }

folderScan folderScan::walk(const std::string& root, Detail detail) {
  folderScan scan;
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    scan.rootError_ = lastSysError("open", root);
    return scan;
  }
  auto entries = listAt(fd.get(), root, detail);
  if (!entries) {
    scan.rootError_ = entries.error();
    return scan;
  }
  scan.launcherDir_ = launcherDirOf(*entries);
  walker w(root, detail, scan.folders_);
  for (const ScanEntry& e : *entries) {
    if (e.isDir() && e.Name != scan.launcherDir_) w.queue(e.Name);
  }
  scan.folders_.emplace("", std::move(*entries));
  w.run();
  return scan;
}

const std::vector<ScanEntry>* folderScan::folder(std::string_view rel) const {
  const auto it = folders_.find(rel);
  return it == folders_.end() ? nullptr : &it->second;
}

const ScanEntry* folderScan::entry(std::string_view rel, bool& listed) const {
  listed = false;
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return nullptr;
  const std::vector<ScanEntry>* entries = folder(parent);
  if (entries == nullptr) return nullptr;
  listed = true;
  const auto it = std::lower_bound(entries->begin(), entries->end(), name,
                                   [](const ScanEntry& e, std::string_view n) { return e.Name < n; });
  if (it == entries->end() || it->Name != name) return nullptr;
  return &*it;
}

std::optional<FileInfo> folderScan::regularFile(std::string_view rel) const {
  bool listed = false;
  const ScanEntry* e = entry(rel, listed);
  if (e == nullptr || !e->Stated) return std::nullopt;
  return FileInfo{e->Size, e->MTime, false, false};
}

bool folderScan::noLinkAt(std::string_view rel) const {
  bool listed = false;
  const ScanEntry* e = entry(rel, listed);
  if (!listed) return false;
  return e == nullptr || (e->Type != 0 && !S_ISLNK(e->Type));
}

}  // namespace vy::core
