// The hash that follows an assembly: whatever order its pieces come in, from however many
// threads, before or while it runs, it is the file's SHA-256; abandoned or short, no digest.
#include "launcher/core/store/delta_download_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string randomText(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class FollowingHash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 123 bytes past 9 MiB make the size no multiple of the 1 MiB read, so the hash has to end
    // on a partial block.
    content_ = randomText((9 << 20) + 123, 1);
    test::writeFile(dir_ / "f", content_);
    fd_.reset(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd_.get(), 0);
    // Pieces of uneven sizes, some far below the hash's read size, one above it.
    std::mt19937 rng(2);
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(content_.size());) {
      offsets_.push_back(at);
      // The count is taken after the push, so the seventh piece gets 3 MiB and the others draw 1
      // byte to 300 KiB. A step of at least 1 keeps the offsets strictly ascending, and the last
      // piece ends with the file whatever it drew.
      at += offsets_.size() == 7 ? (3 << 20) : 1 + static_cast<std::int64_t>(rng() % (300 * 1024));
    }
    // Hashed in one go from memory, so the expected digest depends on neither the pieces nor the
    // reads.
    want_ = hexEncode(sha256(asBytes(content_)));
  }
  std::int64_t size() const { return static_cast<std::int64_t>(content_.size()); }

  test::TempDir dir_;
  std::string content_;
  UniqueFd fd_;
  std::vector<std::int64_t> offsets_;
  std::string want_;
};

TEST_F(FollowingHash, IsTheFilesHashInAnyOrder) {
  const std::size_t n = offsets_.size();
  std::vector<std::size_t> inOrder(n);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  std::vector<std::size_t> reversed(inOrder.rbegin(), inOrder.rend());
  std::vector<std::size_t> shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  struct Case {
    const char* name;
    const std::vector<std::size_t>* order;
    int threads;       // each takes every threads-th entry of order
    bool readyBefore;  // all are ready before the hash runs (no thread to spare for it)
  };
  const Case cases[] = {
      {"in order", &inOrder, 1, false},
      {"last first", &reversed, 1, false},
      {"shuffled", &shuffled, 1, false},
      {"shuffled, from 4 threads", &shuffled, 4, false},
      {"all ready before it runs", &shuffled, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    followingHash hash(fd_.get(), offsets_, size(), "f");
    {
      // Declared before threads, so it is destroyed after them: the block's end first joins the
      // threads that mark pieces, then waits for run to finish. Only then may result be read, as
      // run sets it without the lock.
      std::optional<std::jthread> hasher;
      if (!c.readyBefore) hasher.emplace([&] { hash.run(); });
      std::vector<std::jthread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          // With 4 threads, thread 1 takes entries 1, 5, 9 and so on, so each piece is marked
          // exactly once.
          for (std::size_t k = static_cast<std::size_t>(t); k < n; k += static_cast<std::size_t>(c.threads)) {
            hash.ready((*c.order)[k]);
          }
        });
      }
    }
    if (c.readyBefore) hash.run();
    Result<std::string> got = hash.result();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want_);
  }
}

TEST_F(FollowingHash, AbandonedOrShortIsNoDigest) {
  for (bool whileRunning : {false, true}) {
    SCOPED_TRACE(whileRunning ? "abandoned while it waits for the last piece" : "abandoned before it runs");
    followingHash hash(fd_.get(), offsets_, size(), "f");
    {
      std::optional<std::jthread> hasher;
      if (whileRunning) hasher.emplace([&] { hash.run(); });
      // The last piece is held back, so run cannot reach the file's end by itself. However far it
      // has hashed when abandon comes, it must end without a digest, which makes the outcome
      // independent of timing.
      for (std::size_t i = 0; i + 1 < offsets_.size(); ++i) hash.ready(i);
      hash.abandon();
    }
    if (!whileRunning) hash.run();
    Result<std::string> got = hash.result();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "f: the hash was abandoned");
  }
  {
    // The file ends before what its pieces say.
    ASSERT_EQ(::truncate((dir_ / "f").c_str(), size() - 10), 0);
    // The offsets and size still describe the full 9437307 bytes, and fd_ sees the cut because it
    // is open on the same file. Nine full blocks bring run to 9437184; it then wants 123 bytes and
    // gets 113, hence the 9437297 in the error, which is size() - 10.
    followingHash hash(fd_.get(), offsets_, size(), "f");
    for (std::size_t i = 0; i < offsets_.size(); ++i) hash.ready(i);
    hash.run();
    Result<std::string> got = hash.result();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("f: ends at {} bytes of {}", size() - 10, size()));
  }
}

}  // namespace
}  // namespace vy::core
