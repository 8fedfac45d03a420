#include "launcher/core/store/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {
namespace {

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error renameError(int err, const std::string& from, const std::string& to) {
  return sysError(err, fmt::format("rename {} {}: {}", from, to, std::strerror(err)));
}

// Hands every piece to the temporary file, then the digest, then the counter; a piece the
// file does not take whole goes no further.
class teeWriter final : public Writer {
 public:
  teeWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Status write(std::span<const std::uint8_t> piece) override {
    std::size_t off = 0;
    while (off < piece.size()) {
      const ssize_t n = ::write(fd_, piece.data() + off, piece.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(lastSysError("write", path_));
      }
      if (n == 0) return fail(sysError(EIO, "write", path_));
      off += static_cast<std::size_t>(n);
    }
    sha_.update(piece);
    counted_ += static_cast<std::int64_t>(piece.size());
    return {};
  }

  [[nodiscard]] std::int64_t counted() const { return counted_; }
  [[nodiscard]] std::string digest() { return sha_.finishHex(); }

 private:
  int fd_;
  const std::string& path_;
  Sha256Stream sha_;
  std::int64_t counted_ = 0;  // the counting writer
};

}  // namespace

Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source, Environment& env) {
  const std::string& rel = file.Path;
  const std::string dest = filePath(root, rel);
  const std::string folder = folderOf(dest);

  if (Status s = makeFolders(folder, 0755); !s) return fail(prefixed(fmt::format("make dir for {}", rel), s.error()));

  std::string tmp = folder + "/.vydl-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // exclusive, owner-only
  if (fd < 0) return fail(prefixed(fmt::format("temp for {}", rel), lastSysError("open", tmp)));

  teeWriter out(fd, tmp);
  if (Status s = source.Fetch(rel, file.SHA256, file.Size, out); !s) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(prefixed(fmt::format("download {}", rel), s.error()));
  }
  if (Status s = syncFile(fd, tmp); !s) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(prefixed(fmt::format("flush {}", rel), s.error()));
  }
  if (::close(fd) != 0) {
    Error e = lastSysError("close", tmp);
    ::unlink(tmp.c_str());
    return fail(prefixed(fmt::format("close {}", rel), e));
  }
  if (out.counted() != file.Size) {
    ::unlink(tmp.c_str());
    return fail(errorf("{}: got {} bytes, release says {}", rel, out.counted(), file.Size));
  }
  const std::string got = out.digest();
  if (!hashesEqual(got, file.SHA256)) {
    ::unlink(tmp.c_str());
    return fail(errorf("{}: hash mismatch (got {}, want {})", rel, got.substr(0, 12),
                       std::string_view(file.SHA256).substr(0, 12)));
  }
  // Set explicitly so that the umask has no say; a failure leaves the owner-only mode.
  (void)::chmod(tmp.c_str(), file.Executable ? 0755 : 0644);

  if (isRunningExecutable(dest, env)) {
    const std::string aside = dest + ".old";
    (void)::unlink(aside.c_str());
    if (::rename(dest.c_str(), aside.c_str()) != 0) {
      Error e = renameError(errno, dest, aside);
      ::unlink(tmp.c_str());
      return fail(prefixed(fmt::format("set aside the running {}", rel), e));
    }
  }
  // The rename replaces an old file atomically, so a crash leaves the old or the new one,
  // never none. Only a folder in the way must go first (an empty one can; a full one stays
  // and makes the commit fail).
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(dest.c_str());
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    Error e = renameError(errno, tmp, dest);
    ::unlink(tmp.c_str());
    return fail(prefixed(fmt::format("commit {}", rel), e));
  }
  return file.Size;
}

Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source, Environment& env) {
  Result<std::int64_t> r = installFile(root, file, source, env);
  for (int attempt = 2; attempt <= 3 && !r; ++attempt) {
    env.pause(std::chrono::seconds(attempt - 1));
    r = installFile(root, file, source, env);
  }
  return r;
}

}  // namespace vy::core
