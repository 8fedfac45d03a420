#include "launcher/core/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/proc_fs.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

using test::eventually;

// A path as a single-quoted shell word (temporary folders hold no quotes).
std::string sq(const std::string& path) { return "'" + path + "'"; }

std::vector<std::string> splitNul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(bytes.substr(start, nul - start));
  }
  EXPECT_EQ(start, bytes.size()) << "a trailing entry without NUL";
  return out;
}

// Puts another file on one of this process's standard descriptors for a while.
class StdFdSwap {
 public:
  StdFdSwap(int target, int replacement) : target_(target), saved_(::dup(target)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(replacement, target_), target_);
    ::close(replacement);
  }
  ~StdFdSwap() { restore(); }
  StdFdSwap(const StdFdSwap&) = delete;
  StdFdSwap& operator=(const StdFdSwap&) = delete;
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int target_;
  int saved_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A temporary folder with shell scripts in it.
class ProcessFixture {
 protected:
  // An executable script; the body runs under /bin/sh.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(mode));
    return path;
  }
  TempDir dir_;
};

enum class Call { Wait, Detached };

std::string callName(const testing::TestParamInfo<Call>& info) {
  return info.param == Call::Wait ? "RunAndWait" : "StartDetached";
}

// The behaviour that both calls share. A script made by finishing() marks its end with a file,
// so that a detached one is known to have finished too.
class BothCalls : public ProcessFixture, public testing::TestWithParam<Call> {
 protected:
  std::string finishing(const std::string& name, const std::string& body) {
    return script(name, body + "\n: > " + sq(dir_ / "finished"));
  }
  // Runs spec by the call under test until the child has finished.
  void run(const ProcessSpec& spec) {
    if (GetParam() == Call::Wait) {
      auto status = runAndWait(spec);
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(*status, 0);
    } else {
      auto started = startDetached(spec);
      ASSERT_TRUE(started) << started.error().text();
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "finished"); }, 30s));
  }
  Status start(const ProcessSpec& spec) {
    if (GetParam() == Call::Detached) return startDetached(spec);
    auto status = runAndWait(spec);
    if (!status) return fail(status.error());
    return {};
  }
};

INSTANTIATE_TEST_SUITE_P(Calls, BothCalls, testing::Values(Call::Wait, Call::Detached), callName);

TEST_P(BothCalls, ArgumentsArriveExactly) {
  // clang-format off
  const std::vector<std::string> args = {
      "two words", "", "'single'", "\"double\"", "$HOME", "*", "back\\slash", "line\nbreak", " ",
      "--flag=x", ""};
  // clang-format on
  const std::string out = dir_ / "args";
  const std::string program =
      finishing("args.sh", "printf '%s' \"$0\" > " + sq(dir_ / "zero") +
                               "\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + sq(out));
  run({.Program = program, .Args = args, .Dir = {}, .ExtraEnv = {}});
  EXPECT_EQ(splitNul(readFile(out)), args);
  EXPECT_EQ(readFile(dir_ / "zero"), program);
}

TEST_P(BothCalls, RunsInTheGivenFolderOrTheCallers) {
  fs::create_directory(dir_ / "sub folder");
  struct Case {
    const char* name;
    std::string dir;
    fs::path want;
  };
  const Case cases[] = {
      {"given", dir_ / "sub folder", fs::canonical(dir_ / "sub folder")},
      {"empty keeps the caller's", "", fs::canonical(fs::current_path())},
  };
  const std::string out = dir_ / "pwd";
  const std::string program = finishing("pwd.sh", "pwd -P > " + sq(out));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "finished");
    run({.Program = program, .Args = {}, .Dir = c.dir, .ExtraEnv = {}});
    EXPECT_EQ(readFile(out), c.want.string() + "\n");
  }
}

TEST_P(BothCalls, RelativeProgramIsTakenFromTheCallersFolderNotFromDir) {
  fs::create_directory(dir_ / "elsewhere");
  const std::string out = dir_ / "pwd";
  finishing("rel.sh", "pwd -P > " + sq(out));
  ScopedCwd cwd(dir_.path());
  ProcessSpec spec{.Program = "rel.sh", .Args = {}, .Dir = "elsewhere", .ExtraEnv = {}};
  run(spec);
  spec.Program = "./rel.sh";
  fs::remove(dir_ / "finished");
  run(spec);
  EXPECT_EQ(readFile(out), fs::canonical(dir_ / "elsewhere").string() + "\n");
}

TEST_P(BothCalls, EnvironmentIsTheCallersPlusExtraEntriesThatReplaceSameNamedOnes) {
  if (!test::procAvailable()) GTEST_SKIP() << test::kNoProc;
  ScopedEnv inherited("VY_PROCESS_TEST_INHERITED", "from the caller");
  ScopedEnv replaced("VY_PROCESS_TEST_REPLACED", "old");
  const std::string out = dir_ / "environ";
  const std::string program = finishing("env.sh", "cat /proc/$$/environ > " + sq(out));
  run({.Program = program,
       .Args = {},
       .Dir = {},
       .ExtraEnv = {"VY_PROCESS_TEST_ADDED=a value=with equals", "VY_PROCESS_TEST_REPLACED=new",
                    "VY_PROCESS_TEST_TWICE=first", "VY_PROCESS_TEST_TWICE=second", "VY_PROCESS_TEST_EMPTY="}});

  std::vector<std::string> named;
  for (const std::string& entry : splitNul(readFile(out))) {
    if (entry.starts_with("VY_PROCESS_TEST_") || entry.starts_with("PATH=")) named.push_back(entry);
  }
  std::sort(named.begin(), named.end());
  const std::vector<std::string> want = {
      std::string("PATH=") + std::getenv("PATH"),
      "VY_PROCESS_TEST_ADDED=a value=with equals",
      "VY_PROCESS_TEST_EMPTY=",
      "VY_PROCESS_TEST_INHERITED=from the caller",
      "VY_PROCESS_TEST_REPLACED=new",
      "VY_PROCESS_TEST_TWICE=second",
  };
  EXPECT_EQ(named, want);
  EXPECT_STREQ(std::getenv("VY_PROCESS_TEST_REPLACED"), "old") << "the caller's environment changed";
  EXPECT_EQ(std::getenv("VY_PROCESS_TEST_ADDED"), nullptr) << "the caller's environment changed";
}

TEST_P(BothCalls, StandardInputIsTheNullDeviceAndOutputsAreTheCallers) {
  if (!test::procAvailable()) GTEST_SKIP() << test::kNoProc;
  // Our own input holds data, so a child that inherited it would read it.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "caller input\n", 13), 13);
  ::close(in[1]);
  const int outFd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int errFd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(outFd, 0);
  ASSERT_GE(errFd, 0);
  const std::string program = finishing("streams.sh", "cat > " + sq(dir_ / "read") + "\nreadlink /proc/$$/fd/0 > " +
                                                          sq(dir_ / "stdin") + "\necho to-out\necho to-err >&2");
  {
    StdFdSwap swapIn(0, in[0]);
    StdFdSwap swapOut(1, outFd);
    StdFdSwap swapErr(2, errFd);
    run({.Program = program, .Args = {}, .Dir = {}, .ExtraEnv = {}});
  }
  EXPECT_EQ(readFile(dir_ / "read"), "");
  EXPECT_EQ(readFile(dir_ / "stdin"), "/dev/null\n");
  EXPECT_EQ(readFile(dir_ / "stdout"), "to-out\n");
  EXPECT_EQ(readFile(dir_ / "stderr"), "to-err\n");
}

TEST_P(BothCalls, StandardInputIsTheCallersWhenAskedFor) {
  if (!test::procAvailable()) GTEST_SKIP() << test::kNoProc;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "caller input\n", 13), 13);
  ::close(in[1]);
  struct stat ours {};
  ASSERT_EQ(::fstat(in[0], &ours), 0);
  const std::string program =
      finishing("inherit.sh", "cat > " + sq(dir_ / "read") + "\nstat -L -c %i /proc/$$/fd/0 > " + sq(dir_ / "inode"));
  {
    StdFdSwap swapIn(0, in[0]);
    run({.Program = program, .Args = {}, .Dir = {}, .ExtraEnv = {}, .InheritStdin = true});
  }
  EXPECT_EQ(readFile(dir_ / "read"), "caller input\n");
  EXPECT_EQ(readFile(dir_ / "inode"), std::to_string(ours.st_ino) + "\n");
}

TEST_P(BothCalls, NoOtherDescriptorReachesTheChild) {
  if (!test::procAvailable()) GTEST_SKIP() << test::kNoProc;
  // Opened without O_CLOEXEC, and moved high so that the child's own files cannot take its number.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const int leaked = ::fcntl(low, F_DUPFD, 200);
  ::close(low);
  ASSERT_GE(leaked, 200);
  ASSERT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  const std::string out = dir_ / "fds";
  const std::string program = finishing("fds.sh", "ls /proc/$$/fd > " + sq(out));
  run({.Program = program, .Args = {}, .Dir = {}, .ExtraEnv = {}});
  ::close(leaked);

  std::vector<int> fds;
  const std::string listing = readFile(out);
  for (std::size_t pos = 0, nl; (nl = listing.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    fds.push_back(std::stoi(listing.substr(pos, nl - pos)));
  }
  for (int fd : {0, 1, 2}) EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end()) << fd;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), leaked), fds.end()) << "descriptor " << leaked << " leaked";
}

// The signal state as a status line of /proc shows it: a hexadecimal mask.
unsigned long long signalMask(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":\t");
  EXPECT_NE(at, std::string::npos) << field;
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

TEST_P(BothCalls, SignalsStartAtTheirDefaultsAndUnblocked) {
  if (!test::procAvailable()) GTEST_SKIP() << test::kNoProc;
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  // cat itself, not a shell: a shell changes its own signal state as it runs.
  const std::string out = dir_ / "status";
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(outFd, 0);
  Status started;
  {
    StdFdSwap swapOut(1, outFd);
    started = start({.Program = "/bin/cat", .Args = {"/proc/self/status"}, .Dir = {}, .ExtraEnv = {}});
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(started) << started.error().text();
  // Its last line ends the file.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = readFile(out);
        return s.find("nonvoluntary_ctxt_switches:") != std::string::npos && s.ends_with("\n");
      },
      30s));
  const std::string status = readFile(out);
  EXPECT_EQ(signalMask(status, "SigBlk"), 0u) << status;
  // The C library's own real-time signals above 31 may stay ignored until it needs them.
  EXPECT_EQ(signalMask(status, "SigIgn") & 0x7fffffffULL, 0u) << status;
}

TEST_P(BothCalls, FailuresToStartNameTheProgramAndKeepErrno) {
  const std::string marker = dir_ / "ran";
  const std::string good = script("good.sh", ": > " + sq(marker));
  const std::string plain = script("plain.sh", ": > " + sq(marker), 0644);
  writeFile(dir_ / "a file", "x");
  struct Case {
    const char* name;
    ProcessSpec spec;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {"missing program",
       {.Program = dir_ / "missing", .Args = {}, .Dir = {}, .ExtraEnv = {}},
       (dir_ / "missing") + ": No such file or directory",
       ENOENT},
      {"no run bit", {.Program = plain, .Args = {}, .Dir = {}, .ExtraEnv = {}}, plain + ": Permission denied", EACCES},
      {"program is a folder",
       {.Program = dir_.str(), .Args = {}, .Dir = {}, .ExtraEnv = {}},
       dir_.str() + ": Permission denied",
       EACCES},
      {"missing folder",
       {.Program = good, .Args = {}, .Dir = dir_ / "nowhere", .ExtraEnv = {}},
       "working folder " + (dir_ / "nowhere") + ": No such file or directory",
       ENOENT},
      {"folder is a file",
       {.Program = good, .Args = {}, .Dir = dir_ / "a file", .ExtraEnv = {}},
       "working folder " + (dir_ / "a file") + ": Not a directory",
       ENOTDIR},
      {"missing program in a good folder",
       {.Program = dir_ / "missing", .Args = {}, .Dir = dir_.str(), .ExtraEnv = {}},
       (dir_ / "missing") + ": No such file or directory",
       ENOENT},
      {"environment entry without a name",
       {.Program = good, .Args = {}, .Dir = {}, .ExtraEnv = {"=x"}},
       good + ": environment entry \"=x\" is not NAME=value",
       0},
      {"environment entry without a value",
       {.Program = good, .Args = {}, .Dir = {}, .ExtraEnv = {"A=1", "NOEQUALS"}},
       good + ": environment entry \"NOEQUALS\" is not NAME=value",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().sysErrno(), c.err);
    EXPECT_EQ(isNotExist(r.error()), c.err == ENOENT);
    EXPECT_FALSE(fs::exists(marker));
  }
}

class RunAndWaitTest : public ProcessFixture, public testing::Test {};

TEST_F(RunAndWaitTest, ReturnsTheExitStatusOrMinusOneForASignal) {
  struct Case {
    const char* body;
    int want;
  };
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto status = runAndWait({.Program = script("status.sh", c.body), .Args = {}, .Dir = {}, .ExtraEnv = {}});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.want);
  }
}

TEST_F(RunAndWaitTest, WaitingOutlastsSignalsThatInterruptIt) {
  // A handler without SA_RESTART makes every signal interrupt waitpid with EINTR.
  struct sigaction handler {};
  struct sigaction old {};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old), 0);
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR2);
      ++sent;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto status = runAndWait({.Program = script("slow.sh", "sleep 0.3; exit 7"), .Args = {}, .Dir = {}, .ExtraEnv = {}});
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 7);
  EXPECT_GT(sent.load(), 10);
}

TEST_F(RunAndWaitTest, ThreadsGetTheirOwnChildsStatusBesideDetachedChildren) {
  const std::string program = script("exit.sh", "sleep 0.0$(($1 % 5)); exit $1");
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int code = 10 + t * kRounds + round;
        const ProcessSpec spec{.Program = program, .Args = {std::to_string(code)}, .Dir = {}, .ExtraEnv = {}};
        if (t % 2 == 1) {
          // Their reapers must not take the status of another thread's child.
          if (auto s = startDetached(spec); !s) failures[t].push_back(s.error().text());
          continue;
        }
        auto status = runAndWait(spec);
        if (!status) {
          failures[t].push_back(status.error().text());
        } else if (*status != code) {
          failures[t].push_back("got " + std::to_string(*status) + ", want " + std::to_string(code));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
}

class StartDetachedTest : public ProcessFixture, public testing::Test {};

TEST_F(StartDetachedTest, ReturnsWhileTheChildRunsOnAndLeavesNoZombie) {
  // The child waits for a file that the test makes only after the call returned; a call that
  // waited for the child would see it give up instead.
  const std::string program = script("runs-on.sh", R"(d=$1
echo $$ > "$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
i=0
while [ ! -e "$d/go" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
if [ -e "$d/go" ]; then r=went; else r='gave up'; fi
echo "$r" > "$d/result.tmp" && mv "$d/result.tmp" "$d/result")");
  auto started = startDetached({.Program = program, .Args = {dir_.str()}, .Dir = {}, .ExtraEnv = {}});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "result"));
  writeFile(dir_ / "go", "");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "result"); }, 30s));
  EXPECT_EQ(readFile(dir_ / "result"), "went\n");

  const pid_t child = std::stoi(readFile(dir_ / "pid"));
  ASSERT_GT(child, 0);
  // An unreaped child stays a zombie, which signal 0 still reaches, for as long as we run.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) == -1 && errno == ESRCH; }, 30s))
      << "child " << child << " is still there (a zombie?)";
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vy::core
