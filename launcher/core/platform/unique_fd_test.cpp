#include "launcher/core/platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace vy::core {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhenItGoesAndMovesLeaveTheSourceEmpty) {
  const int fd = openNull();
  {
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ(first.get(), -1);
    ASSERT_EQ(second.get(), fd);
    { UniqueFd gone(std::move(first)); }  // an empty owner closes nothing
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, MoveAssignmentClosesWhatTheTargetHeld) {
  const int a = openNull();
  const int b = openNull();
  UniqueFd target(a);
  {
    UniqueFd source(b);
    target = std::move(source);
    EXPECT_FALSE(isOpen(a));
    EXPECT_FALSE(source.valid());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(isOpen(b));  // the source went empty, so its end closed nothing
  EXPECT_EQ(target.get(), b);

  UniqueFd& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.get(), b);
  EXPECT_TRUE(isOpen(b));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  const int fd = openNull();
  int taken = -1;
  {
    UniqueFd owner(fd);
    taken = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  ASSERT_EQ(taken, fd);
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

// The number of a closed descriptor is the next one handed out: an owner that closed twice
// would close a stranger's file.
TEST(UniqueFd, ClosesOnceEvenWhenTheNumberIsTakenAgain) {
  struct Case {
    const char* name;
    void (*end)(UniqueFd&);
  };
  const Case cases[] = {
      {"reset", [](UniqueFd& fd) { fd.reset(); }},
      {"close", [](UniqueFd& fd) { EXPECT_TRUE(fd.close("/dev/null")); }},
      {"reset to another", [](UniqueFd& fd) { fd.reset(openNull()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reused = -1;
    int held = -1;
    {
      UniqueFd owner(openNull());
      const int first = owner.get();
      c.end(owner);
      held = owner.get();
      EXPECT_FALSE(isOpen(first));
      reused = openNull();
      EXPECT_EQ(reused, first) << "the test needs the lowest free number to be handed out";
    }
    EXPECT_TRUE(isOpen(reused));
    if (held >= 0) {
      EXPECT_FALSE(isOpen(held));
    }
    ::close(reused);
  }
}

TEST(UniqueFd, CloseReportsAFailureAndLeavesTheOwnerEmpty) {
  const int fd = openNull();
  UniqueFd owner(fd);
  ::close(fd);  // closed behind the owner's back: its own close fails with EBADF
  const Status s = owner.close("/some/file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EBADF);
  EXPECT_NE(s.error().text().find("close /some/file"), std::string::npos) << s.error().text();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(owner.close("/some/file"));  // nothing left to close
}

}  // namespace
}  // namespace vy::core
