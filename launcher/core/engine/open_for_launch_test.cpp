#include "launcher/core/engine/open_for_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

// The game must never inherit the handle, and reads on it must block as usual.
TEST(OpenForLaunch, OpensReadOnlyCloseOnExecAndBlocking) {
  test::TempDir dir;
  test::writeFile(dir / "game", "program");
  fs::create_symlink(dir / "game", dir / "link");
  for (const char* name : {"game", "link"}) {
    SCOPED_TRACE(name);
    auto held = openForLaunch(dir / name);
    ASSERT_TRUE(held) << held.error().text();
    const int fd = held->fd();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    char buf[16] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
  }
}

TEST(OpenForLaunch, TheHandleClosesWhenItGoesAndOnlyThen) {
  if (!test::descriptorsAvailable()) GTEST_SKIP() << "needs /proc to list descriptors";
  test::TempDir dir;
  const std::string game = dir / "game";
  test::writeFile(game, "program");
  {
    auto held = openForLaunch(game);
    ASSERT_TRUE(held);
    heldFile moved = std::move(*held);
    EXPECT_EQ(held->fd(), -1);
    EXPECT_THAT(test::descriptorsNaming(game), ::testing::ElementsAre(moved.fd()));
    heldFile other = std::move(*openForLaunch(game));
    other = std::move(moved);  // the one other held is closed, moved's stays open
    EXPECT_EQ(test::descriptorsNaming(game).size(), 1u);
  }
  EXPECT_THAT(test::descriptorsNaming(game), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vy::core
