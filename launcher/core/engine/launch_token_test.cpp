#include "launcher/core/engine/launch_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

// Restores the process's umask at the end of a test.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

TEST(WriteLaunchToken, StoresExactlyTheTokenOwnerOnlyWhateverWasThere) {
  // A permissive umask and an earlier world-readable token must not leave a readable file.
  UmaskScope open(0);
  struct Case {
    const char* name;
    bool earlierFile;
  } cases[] = {{"no launcher folder yet", false}, {"an earlier token readable by all", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const fs::path file = root.path() / ".vylauncher/launch-token";
    if (c.earlierFile) {
      test::writeFile(file, "0123456789abcdef0123456789abcdef\n");
      fs::permissions(file, fs::perms(0666));
    }
    test::FakeEnvironment env;
    auto token = writeLaunchToken(root.str(), env);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}"))) << *token;
    EXPECT_EQ(test::readFile(file), *token);
    EXPECT_EQ(test::fileMode(file), 0600u);
    if (!c.earlierFile) {
      EXPECT_EQ(test::fileMode(root.path() / ".vylauncher"), 0755u);
    }
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

TEST(WriteLaunchToken, ARandomSourceFailureWritesNothing) {
  test::TempDir root;
  test::FakeEnvironment env;
  env.failRandom(Error("getrandom: no entropy"));
  auto token = writeLaunchToken(root.str(), env);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "getrandom: no entropy");
  EXPECT_FALSE(fs::exists(root.path() / ".vylauncher"));
}

}  // namespace
}  // namespace vy::core
