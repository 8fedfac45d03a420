#include "launcher/core/platform/continued_count.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace vy::core {
namespace {

// The whole process is stopped, as Ctrl-Z stops it, and a helper continues it a moment later;
// a SIGCONT that comes while it runs counts too.
TEST(ContinuedCount, EachContinueCountsOnceWhetherOrNotTheProcessWasStopped) {
  const std::uint64_t before = continuedCount();
  ASSERT_EQ(::raise(SIGCONT), 0);
  EXPECT_EQ(continuedCount(), before + 1);

  const std::string script = "sleep 0.3; kill -CONT " + std::to_string(::getpid());
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_EQ(::raise(SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_EQ(continuedCount(), before + 2);
  EXPECT_EQ(::raise(SIGCONT), 0);
  EXPECT_EQ(continuedCount(), before + 3);
}

}  // namespace
}  // namespace vy::core
