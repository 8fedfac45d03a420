/*
 * Checks the restart loop against scripted results first, then against real signals. The table
 * test feeds it pairs of result and errno and counts the calls, so it needs neither threads nor a
 * kernel. The fixture tests block a second thread in a read on an empty pipe while the test thread
 * keeps signalling it. One shows that a bare read does fail with EINTR in this setup, without
 * which the other, where the retried read ends with the byte, would prove little.
 */
#include "launcher/core/platform/retry_eintr.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace vy::core {
namespace {

using namespace std::chrono_literals;

TEST(RetryOnEintr, RetriesOnlyAnInterruption) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, int>> answers;  // result and errno, one per call
    long want;
    int wantErrno;
    std::size_t wantCalls;
  };
  const Case cases[] = {
      {"success at once", {{5, 0}}, 5, 0, 1},
      {"zero is an answer", {{0, EINTR}}, 0, EINTR, 1},
      {"interrupted twice", {{-1, EINTR}, {-1, EINTR}, {7, 0}}, 7, 0, 3},
      {"another failure", {{-1, EAGAIN}, {7, 0}}, -1, EAGAIN, 1},
      {"interrupted, then failed", {{-1, EINTR}, {-1, EIO}}, -1, EIO, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    const long got = retryOnEintr([&] {
      // at() throws once the script runs out, so a loop that retried too often would fail the test
      // instead of reading past the end.
      const auto [result, err] = c.answers.at(calls++);
      errno = err;
      return result;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.wantCalls);
    // errno only means something after a failure, so the rows that succeed are judged by result
    // and call count alone.
    if (got == -1) {
      EXPECT_EQ(errno, c.wantErrno);
    }
  }
}

std::atomic<int> handled{0};

// A blocking read on a pipe, with a handler installed without SA_RESTART, so that every
// signal makes the read itself fail with EINTR.
class InterruptedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    struct sigaction handler {};
    handler.sa_handler = [](int) { ++handled; };
    ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGUSR2, &old_, nullptr);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Runs read on another thread and signals it until it has been called `until` times.
  template <class Read>
  long readWhileSignalled(Read read, const std::atomic<int>& calls, int until) {
    std::promise<pthread_t> who;
    std::future<long> result = std::async(std::launch::async, [&] {
      who.set_value(::pthread_self());
      return read();
    });
    const pthread_t reader = who.get_future().get();
    // One signal is not enough: it may land before the read blocks and interrupt nothing. The bare
    // read returns after its first interruption, with calls at 1 of 2, so there the finished
    // future ends the wait.
    EXPECT_TRUE(test::eventually([&] {
      ::pthread_kill(reader, SIGUSR2);
      std::this_thread::sleep_for(2ms);
      return calls.load() >= until || result.wait_for(0s) == std::future_status::ready;
    }));
    // A retried read is still blocked here and returns only for this byte; without it get() would
    // wait forever.
    const char byte = 'x';
    EXPECT_EQ(::write(fds_[1], &byte, 1), 1);
    return result.get();
  }

  int fds_[2] = {-1, -1};
  struct sigaction old_ {};
};

TEST_F(InterruptedRead, ABareReadFailsWithEintr) {
  std::atomic<int> calls{0};
  char buf = 0;
  int err = 0;
  const long n = readWhileSignalled(
      [&] {
        ++calls;
        const ssize_t r = ::read(fds_[0], &buf, 1);
        // errno belongs to the thread, so it has to be copied on the reader before the test thread
        // can compare it.
        err = errno;
        return static_cast<long>(r);
      },
      calls, 2);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EINTR);
}

TEST_F(InterruptedRead, TheRetriedReadGetsTheByte) {
  std::atomic<int> calls{0};
  char buf = 0;
  // The counter is shared by the tests of this process, so only its growth counts.
  const int before = handled.load();
  const long n = readWhileSignalled(
      [&] {
        return static_cast<long>(retryOnEintr([&] {
          ++calls;
          return ::read(fds_[0], &buf, 1);
        }));
      },
      calls, 3);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf, 'x');
  EXPECT_GE(calls.load(), 3);  // interrupted at least twice, and called again each time
  EXPECT_GT(handled.load(), before);
}

}  // namespace
}  // namespace vy::core
