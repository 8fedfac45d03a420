#include "launcher/core/store/path_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

const std::string kRoot = "/g";  // "/g/" takes 3 bytes of every local path

Release releaseOf(std::vector<std::string> paths) {
  Release r;
  for (std::string& p : paths) {
    File f;
    f.Path = std::move(p);
    r.Files.push_back(std::move(f));
  }
  return r;
}

// A relative path of exactly n bytes: folders of 200 bytes, then a file name.
std::string relOfLength(std::size_t n, char fill = 'a') {
  std::string rel;
  while (n - rel.size() > 201) rel += std::string(200, fill) + "/";
  return rel + std::string(n - rel.size(), 'f');
}

std::string pathRefusal(const std::string& shown) {
  return fmt::format(
      "release file {} does not fit in the game folder: its path there would exceed the {} bytes this system "
      "allows",
      shown, kMaxLocalPath);
}

TEST(CheckPathLimits, RefusesTheFirstFileBeyondEitherLimit) {
  const std::size_t room = kMaxLocalPath - kRoot.size() - 1;  // what a release path may take
  const std::string atLimit = relOfLength(room), beyond = relOfLength(room + 1, 'b');
  const std::string longName(kMaxNameBytes + 1, 'n');
  const std::string euro = std::string(59, 'e') + "\u20ac" + std::string(kMaxNameBytes, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;  // empty: fits
  } cases[] = {
      {"short paths", {"bin/game", "data/core.pak", "config.ini"}, ""},
      {"a path of exactly the limit", {atLimit}, ""},
      {"a name of exactly the limit", {"data/" + std::string(kMaxNameBytes, 'n')}, ""},
      {"one byte beyond the path limit", {"bin/game", beyond}, pathRefusal("\"" + beyond.substr(0, 60) + "\"\u2026")},
      {"the first of two that do not fit",
       {beyond, atLimit + "x"},
       pathRefusal("\"" + beyond.substr(0, 60) + "\"\u2026")},
      {"a folder name beyond the name limit",
       {"data/" + longName + "/x"},
       fmt::format(
           "release file \"data/{}\"\u2026 does not fit in the game folder: the name \"{}\"\u2026 exceeds the {} "
           "bytes this system allows",
           longName.substr(0, 55), longName.substr(0, 60), kMaxNameBytes)},
      // Either slash separates: a backslash does not make one overlong name of the two.
      {"a name after a backslash",
       {"data\\" + longName},
       fmt::format(
           "release file \"data\\\\{}\"\u2026 does not fit in the game folder: the name \"{}\"\u2026 exceeds the {} "
           "bytes this system allows",
           longName.substr(0, 55), longName.substr(0, 60), kMaxNameBytes)},
      // What counts is the place the path names, not how long its spelling is.
      {"a long spelling of a short place", {relOfLength(room + 10) + "/../x"}, ""},
      {"a cut never splits a character",
       {euro},
       fmt::format(
           "release file \"{}\"\u2026 does not fit in the game folder: the name \"{}\"\u2026 exceeds the {} bytes "
           "this system allows",
           std::string(59, 'e'), std::string(59, 'e'), kMaxNameBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = checkPathLimits(kRoot, releaseOf(c.paths));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.want);
    }
  }
}

TEST(CheckPathLimits, TheSettingsDefaultsCountAtTheirStoredPlace) {
  // root + "/config.ini" is short; the defaults live 21 bytes deeper.
  const std::string root = "/" + relOfLength(kMaxLocalPath - 1 - 1 - 21);
  ASSERT_TRUE(checkPathLimits(root, releaseOf({"notconfig.ini"})));
  const Status s = checkPathLimits(root, releaseOf({"Config.INI"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), pathRefusal("\"Config.INI\""));
}

// The limit is the system's own: the longest local path that passes is one it reaches by
// name, and one byte more is one it refuses.
TEST(CheckPathLimits, MatchesWhatTheSystemReachesByName) {
  test::TempDir dir;
  const std::string root = dir.str();
  const std::string rel = relOfLength(kMaxLocalPath - root.size() - 1);
  const std::string full = root + "/" + rel;
  ASSERT_EQ(full.size(), kMaxLocalPath);

  // Made through descriptors, the way the installer reaches any depth.
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  std::size_t pos = 0;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', pos)) {
    const std::string folder = rel.substr(pos, slash - pos);
    ASSERT_EQ(::mkdirat(at, folder.c_str(), 0755), 0);
    const int next = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    ASSERT_GE(at, 0);
    pos = slash + 1;
  }
  const std::string name = rel.substr(pos), longer = name + "x";
  const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);

  struct stat st {};
  EXPECT_EQ(::stat(full.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(checkPathLimits(root, releaseOf({rel})));

  ASSERT_EQ(::renameat(at, name.c_str(), at, longer.c_str()), 0);
  errno = 0;
  EXPECT_NE(::stat((full + "x").c_str(), &st), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(checkPathLimits(root, releaseOf({rel + "x"})));
  // Back within reach of the folder's removal by name.
  EXPECT_EQ(::unlinkat(at, longer.c_str(), 0), 0);
  ::close(at);
}

}  // namespace
}  // namespace vy::core
