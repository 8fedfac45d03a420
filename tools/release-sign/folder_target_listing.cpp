// A published folder as prune sees it: listed, read and removed below out, never through a link.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"
#include "tools/release-sign/folder_target.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

// Depth 0 is the folder the listing starts from, so a folder at depth 63 is still read, while its
// subfolders are only named. The bound also caps the open descriptors, since each level of the
// recursion holds its folder open until everything below it is listed.
constexpr int kMaxDepth = 64;

PublishTarget::Kind kindOf(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return PublishTarget::Kind::File;
  if (S_ISDIR(info.st_mode)) return PublishTarget::Kind::Folder;
  if (S_ISLNK(info.st_mode)) return PublishTarget::Kind::Link;
  return PublishTarget::Kind::Other;
}

// Appends each entry before descending into it, so a folder precedes its contents in out. Names
// are relative to the starting folder: entry "b" met while rel is "a" is stored as "a/b". On
// failure out keeps what was gathered so far, and the caller must discard it.
core::Status listInto(int folder, const std::string& rel, const std::string& shown, bool deep, int depth,
                      std::vector<PublishTarget::Listed>& out) {
  auto entries = core::listFolder(folder, shown, core::EntryDetail::Stat);
  if (!entries) return fail(entries.error());
  for (const core::FolderEntry& e : *entries) {
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back({name, static_cast<std::int64_t>(e.info.st_size), kindOf(e.info)});
    if (!deep || !S_ISDIR(e.info.st_mode) || depth + 1 >= kMaxDepth) continue;
    // Opened relative to the descriptor already held, not by full path, so renaming a folder
    // higher up cannot lead the walk elsewhere. The joined path only serves messages.
    auto sub = core::openFolderAt(folder, e.name, shown + "/" + e.name);
    if (!sub) return fail(sub.error());
    if (auto st = listInto(sub->get(), name, shown + "/" + e.name, deep, depth + 1, out); !st) return st;
  }
  return {};
}

// The folder that holds key, and the key's last name.
struct Parent {
  std::string folder, name;
};
// "files/x/a" splits into "files/x" and "a". A key without a slash gets an empty folder, which
// stands for out_ itself.
Parent parentOf(const std::string& key) {
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace

// A folder that does not exist yields an empty optional, which callers can tell from an existing
// folder with no entries, an empty vector. Any other failure to open is an error.
core::Result<std::optional<std::vector<PublishTarget::Listed>>> FolderTarget::listBelow(const std::string& folder,
                                                                                        bool deep) {
  auto fd = core::openBeneath(out_, folder);
  if (!fd) {
    if (fd.error().sysErrno() == ENOENT) return std::optional<std::vector<Listed>>();
    return fail(fd.error());
  }
  std::vector<Listed> listed;
  if (auto st = listInto(fd->get(), "", shown(folder), deep, 0, listed); !st) return fail(st.error());
  return std::optional<std::vector<Listed>>(std::move(listed));
}

core::Result<std::string> FolderTarget::readListed(const std::string& key, std::int64_t limit) {
  const Parent p = parentOf(key);
  auto folder = core::openBeneath(out_, p.folder);
  if (!folder) return fail(folder.error());
  auto file = core::openRegularAt(folder->get(), p.name, O_RDONLY, shown(key));
  if (!file) return fail(file.error());
  // Checked before the buffer is allocated, so the limit bounds memory too. A file of exactly
  // limit bytes is accepted.
  if (file->info.st_size > limit) {
    return fail(Error(fmt::format("{} is {} bytes, more than the {} named", shown(key), file->info.st_size, limit)));
  }
  std::string bytes(static_cast<std::size_t>(file->info.st_size), '\0');
  auto got = core::readFull(
      file->fd.get(), std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), shown(key));
  if (!got) return fail(got.error());
  // The file may have shrunk since its size was taken; this drops the unfilled tail.
  bytes.resize(*got);
  return bytes;
}

core::Status FolderTarget::removeListed(const std::string& key) {
  const Parent p = parentOf(key);
  auto folder = core::openBeneath(out_, p.folder);
  if (!folder) return fail(folder.error());
  core::faultPoint(core::FileOp::Remove, shown(key));
  return core::removeAt(folder->get(), p.name, shown(key));
}

}  // namespace vy::sign
