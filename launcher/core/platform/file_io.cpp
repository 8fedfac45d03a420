#include "launcher/core/platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {
namespace {

// The loop every whole read shares: readSome(at, want) is one read or pread of want bytes
// into bytes[at..], as the system does it.
template <class ReadSome>
Result<std::size_t> fill(std::span<std::uint8_t> bytes, const std::string& path, const ReadSome& readSome) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = retryOnEintr([&] { return readSome(got); });
    if (n < 0) return fail(lastSysError("read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

template <class WriteSome>
Status drain(std::span<const std::uint8_t> bytes, const std::string& path, const WriteSome& writeSome) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = retryOnEintr([&] { return writeSome(put); });
    if (n < 0) return fail(lastSysError("write", path));
    if (n == 0) return fail(sysError(EIO, "write", path));
    put += static_cast<std::size_t>(n);
  }
  return {};
}

Status exactly(const Result<std::size_t>& got, std::size_t want, const std::string& path) {
  if (!got) return fail(got.error());
  if (*got < want) return fail(wrapAs(endedEarly(), path + ": the file ended early"));
  return {};
}

}  // namespace

const Error& endedEarly() {
  static const Error kind = newKind("the file ended early");
  return kind;
}

Result<std::size_t> readFull(int fd, std::span<std::uint8_t> bytes, const std::string& path) {
  return fill(bytes, path, [&](std::size_t at) { return ::read(fd, bytes.data() + at, bytes.size() - at); });
}

Result<std::size_t> readFullAt(int fd, std::span<std::uint8_t> bytes, std::int64_t offset, const std::string& path) {
  return fill(bytes, path, [&](std::size_t at) {
    return ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(offset) + static_cast<off_t>(at));
  });
}

Status readExactly(int fd, std::span<std::uint8_t> bytes, const std::string& path) {
  return exactly(readFull(fd, bytes, path), bytes.size(), path);
}

Status readExactlyAt(int fd, std::span<std::uint8_t> bytes, std::int64_t offset, const std::string& path) {
  return exactly(readFullAt(fd, bytes, offset, path), bytes.size(), path);
}

Status writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  return drain(bytes, path, [&](std::size_t at) { return ::write(fd, bytes.data() + at, bytes.size() - at); });
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), path);
}

Status writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset, const std::string& path) {
  return drain(bytes, path, [&](std::size_t at) {
    return ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(offset) + static_cast<off_t>(at));
  });
}

Result<FileAt> openAt(int folder, const std::string& name, int flags, const std::string& path, mode_t permission) {
  FileAt out;
  out.fd.reset(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, permission));
  if (!out.fd.valid()) return fail(lastSysError("open", path));
  if (::fstat(out.fd.get(), &out.info) != 0) return fail(lastSysError("stat", path));
  return out;
}

Result<FileAt> openRegularAt(int folder, const std::string& name, int flags, const std::string& path) {
  Result<FileAt> opened = openAt(folder, name, flags | O_NONBLOCK, path);
  if (!opened) return opened;
  if (S_ISDIR(opened->info.st_mode)) return fail(sysError(EISDIR, "open", path));
  if (!opened->regular()) return fail(sysError(EINVAL, "open " + path + ": not a regular file"));
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(opened->fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(opened->fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(lastSysError("fcntl", path));
  }
  return opened;
}

Result<UniqueFd> openFolderAt(int folder, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(lastSysError("open", path));
  return fd;
}

Status removeAt(int folder, const std::string& name, const std::string& path) {
  if (::unlinkat(folder, name.c_str(), 0) != 0) return fail(lastSysError("remove", path));
  return {};
}

Status removeFolderAt(int folder, const std::string& name, const std::string& path) {
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return fail(lastSysError("remove", path));
  return {};
}

}  // namespace vy::core
