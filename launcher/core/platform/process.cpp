#include "launcher/core/platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/retry_eintr.h"

extern char** environ;

namespace vy::core {
namespace {

// Everything posix_spawn needs, owned, so that it can move to another thread.
struct Prepared {
  std::string path;               // the file to run
  std::vector<std::string> argv;  // argv[0] is the program as the caller named it
  std::vector<std::string> env;
  std::string dir;
  bool inheritStdin = false;
};

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool namedLater(const std::vector<std::string>& entries, std::size_t from, std::string_view name) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (nameOf(entries[i]) == name) return true;
  }
  return false;
}

Result<Prepared> prepare(const ProcessSpec& spec) {
  for (const std::string& entry : spec.ExtraEnv) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(errorf("{}: environment entry {} is not NAME=value", spec.Program, quote(entry)));
    }
  }
  Prepared p;
  p.path = spec.Program;
  // posix_spawn enters Dir before it runs the file, which would make a relative path
  // relative to Dir instead of to the caller.
  if (!spec.Dir.empty() && !spec.Program.empty() && spec.Program.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(sysError(ec.value(), fmt::format("{}: {}", spec.Program, std::strerror(ec.value()))));
    p.path = (cwd / spec.Program).string();
  }
  p.argv.reserve(spec.Args.size() + 1);
  p.argv.push_back(spec.Program);
  p.argv.insert(p.argv.end(), spec.Args.begin(), spec.Args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!namedLater(spec.ExtraEnv, 0, nameOf(*e))) p.env.emplace_back(*e);
  }
  for (std::size_t i = 0; i < spec.ExtraEnv.size(); ++i) {
    if (!namedLater(spec.ExtraEnv, i + 1, nameOf(spec.ExtraEnv[i]))) p.env.push_back(spec.ExtraEnv[i]);
  }
  p.dir = spec.Dir;
  p.inheritStdin = spec.InheritStdin;
  return p;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() : rc_(posix_spawn_file_actions_init(&fa_)) {}
  ~FileActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  [[nodiscard]] int initError() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  int rc_;
};

class SpawnAttr {
 public:
  SpawnAttr() : rc_(posix_spawnattr_init(&attr_)) {}
  ~SpawnAttr() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] int initError() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_;
};

// Starts the child; 0 or the errno of whatever failed, including a failed chdir or exec in the
// child (posix_spawn reports those as its result).
int spawn(const Prepared& p, pid_t& pid) {
  FileActions fa;
  SpawnAttr attr;
  if (fa.initError() != 0) return fa.initError();
  if (attr.initError() != 0) return attr.initError();

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int rc = p.inheritStdin ? 0 : posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !p.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa.get(), p.dir.c_str());
#ifdef __APPLE__
  // Only descriptors named by the file actions survive.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (rc == 0 && p.inheritStdin) rc = posix_spawn_file_actions_addinherit_np(fa.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_addinherit_np(fa.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addinherit_np(fa.get(), 2);
#else
  // Also closes what other threads open without O_CLOEXEC while we spawn.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
#endif
  if (rc != 0) return rc;

  // A program must not inherit what the launcher or a library ignored (SIGPIPE) or blocked.
  // (glibc still leaves its own two internal signals ignored; its programs reclaim them.)
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return rc;

  const std::vector<char*> argv = pointers(p.argv);
  const std::vector<char*> envp = pointers(p.env);
  return posix_spawn(&pid, p.path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
}

// The errno with which entering dir fails, or 0.
int folderErrno(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

// posix_spawn gives one errno for chdir and exec alike; the folder is named when entering
// it fails the same way now. No verb: the caller says what it was starting.
Error startError(const ProcessSpec& spec, int err) {
  if (!spec.Dir.empty() && folderErrno(spec.Dir) == err) {
    return sysError(err, fmt::format("working folder {}: {}", spec.Dir, std::strerror(err)));
  }
  return sysError(err, fmt::format("{}: {}", spec.Program, std::strerror(err)));
}

Result<int> waitFor(pid_t pid, const std::string& program) {
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return fail(sysError(errno, "wait for", program));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;  // WIFSIGNALED: stops and continues are not asked for
}

}  // namespace

Result<int> runAndWait(const ProcessSpec& spec) {
  auto prepared = prepare(spec);
  if (!prepared) return fail(prepared.error());
  pid_t pid = 0;
  if (const int err = spawn(*prepared, pid); err != 0) return fail(startError(spec, err));
  return waitFor(pid, spec.Program);
}

// The child is spawned directly (no fork of this multi-threaded process) and a detached
// thread waits for it. The thread spawns it too, so that when no thread can be made nothing
// has been started that nobody would reap.
Status startDetached(const ProcessSpec& spec) {
  auto prepared = prepare(spec);
  if (!prepared) return fail(prepared.error());
  std::promise<int> started;
  std::future<int> result = started.get_future();
  try {
    std::thread([p = std::move(*prepared), started = std::move(started)]() mutable {
      pid_t pid = 0;
      const int err = spawn(p, pid);
      started.set_value(err);
      if (err != 0) return;
      int status = 0;
      (void)retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
    }).detach();
  } catch (const std::system_error& e) {
    return fail(sysError(e.code().value(), fmt::format("{}: {}", spec.Program, std::strerror(e.code().value()))));
  }
  if (const int err = result.get(); err != 0) return fail(startError(spec, err));
  return {};
}

}  // namespace vy::core
