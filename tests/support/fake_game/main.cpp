// A stand-in for the game client: it writes down what it was started with, so that tests can
// check what the launcher handed over. Usage: fake-game REPORT [ARGUMENT...]. An argument
// "--hold=PATH" makes it wait (at most a minute) until PATH exists before it reports.
//
// The report is a list of NUL-terminated "key=value" entries: "program" (argv[0]), one "arg"
// for every later argument (REPORT included), "cwd", one "token" for every VY_LAUNCH_TOKEN
// entry of its environment, "stdin" ("null" when it is the null device, else "other" or
// "closed") and one "fd" ("<number> <what it names>") for every descriptor open beyond 0 to 2.
// It is written beside REPORT and renamed into place, so it appears whole.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

void add(std::string& report, std::string_view key, std::string_view value) {
  report.append(key).append("=").append(value).push_back('\0');
}

// Listed first, before this program opens anything of its own.
void addDescriptors(std::string& report) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    add(report, "fd", "unknown");
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    add(report, "fd", std::string(e->d_name) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  ::closedir(dir);
}

std::string_view stdinKind() {
  struct stat in {};
  struct stat null {};
  if (::fstat(0, &in) != 0) return "closed";
  if (::stat("/dev/null", &null) != 0) return "other";
  const bool same = S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  return same ? "null" : "other";
}

void holdUntil(const char* path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::access(path, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  addDescriptors(report);
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-game REPORT [ARGUMENT...]\n");
    return 2;
  }
  constexpr std::string_view kHold = "--hold=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(kHold)) holdUntil(argv[i] + kHold.size());
  }

  add(report, "program", argv[0]);
  for (int i = 1; i < argc; ++i) add(report, "arg", argv[i]);
  char cwd[PATH_MAX] = {};
  add(report, "cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  constexpr std::string_view kToken = "VY_LAUNCH_TOKEN=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kToken)) add(report, "token", *e + kToken.size());
  }
  add(report, "stdin", stdinKind());

  const std::string part = std::string(argv[1]) + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  if (std::fclose(out) != 0 || !written) return 1;
  return std::rename(part.c_str(), argv[1]) == 0 ? 0 : 1;
}
