// Installing with downloads in flight, through the real asset client on loopback.
#include "launcher/core/store/parallel_install.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/net/client.h"
#include "launcher/core/store/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_environment.h"
#include "tests/support/file_record.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using vy::test::HttpServer;
using vy::test::readFile;
using vy::test::TempDir;
using vy::test::writeFile;

constexpr const char* kChannel = "linux-x86_64";

std::vector<std::uintmax_t> temporarySizes(const fs::path& root) {
  std::vector<std::uintmax_t> sizes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".vydl-")) sizes.push_back(it->file_size(ec));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

using test::eventually;

class ParallelInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }
  File offer(const std::string& path, const std::string& bytes) {
    server.serve(std::string("/files/") + kChannel + "/" + path, test::ok(bytes));
    return test::fileRecord(path, bytes);
  }

  HttpServer server;
  std::unique_ptr<Client> client;
  TempDir root;
  test::FakeEnvironment env;
};

// The running launcher is the second of six files. The later ones arrive before its turn, but
// it is set aside only when its own turn commits it.
TEST_F(ParallelInstallTest, TheRunningLauncherIsSetAsideOnlyAtItsTurn) {
  writeFile(root / "BrimwalLauncher", "running");
  env.setExecutable(root / "BrimwalLauncher");
  const std::vector<File> files = {
      offer("data/a.bin", std::string(600, 'a')), offer("BrimwalLauncher", std::string(500, 'L')),
      offer("data/c.bin", std::string(400, 'c')), offer("data/d.bin", std::string(300, 'd')),
      offer("data/e.bin", std::string(200, 'e')), offer("data/f.bin", std::string(100, 'f'))};
  parallelInstall installer(root.str(), files, *client, env, 8);

  ASSERT_TRUE(installer.install(0));
  // The launcher and every later file downloaded, none of them committed yet.
  EXPECT_TRUE(eventually([&] {
    return temporarySizes(root.path()) == std::vector<std::uintmax_t>{100, 200, 300, 400, 500};
  }));
  EXPECT_EQ(readFile(root / "BrimwalLauncher"), "running");
  EXPECT_FALSE(fs::exists(root / "BrimwalLauncher.old"));
  EXPECT_FALSE(fs::exists(root / "data/c.bin"));

  Result<std::int64_t> n = installer.install(1);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 500);
  EXPECT_EQ(readFile(root / "BrimwalLauncher"), std::string(500, 'L'));
  EXPECT_EQ(readFile(root / "BrimwalLauncher.old"), "running");
  EXPECT_FALSE(fs::exists(root / "data/c.bin"));
  for (std::size_t i = 2; i < files.size(); ++i) ASSERT_TRUE(installer.install(i)) << files[i].Path;
  EXPECT_TRUE(installer.flushFolders());
  for (const File& f : files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(root / f.Path)), f.Size);
  }
  EXPECT_EQ(temporarySizes(root.path()), std::vector<std::uintmax_t>{});
}

// A file whose downloads fail keeps the installer's three attempts with their pauses, in
// flight as at its own turn; the files around it are not held up.
TEST_F(ParallelInstallTest, RetriesAndPausesStayPerFile) {
  const std::vector<File> files = {offer("a.bin", "aaaa"), test::fileRecord("b.bin", "bbb"), offer("c.bin", "cc")};
  server.serve(std::string("/files/") + kChannel + "/b.bin", test::status(503));
  parallelInstall installer(root.str(), files, *client, env, 4);
  ASSERT_TRUE(installer.install(0));
  Result<std::int64_t> b = installer.install(1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "download b.bin: HTTP 503");
  EXPECT_EQ(server.count(std::string("/files/") + kChannel + "/b.bin"), 3u);
  EXPECT_EQ(env.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(readFile(root / "a.bin"), "aaaa");
  EXPECT_FALSE(fs::exists(root / "b.bin"));
}

// A commit that fails at the file's turn goes on with the installer's next attempts, with
// their pauses, as if the whole installation had been made there.
TEST_F(ParallelInstallTest, AFailedCommitTakesTheRemainingAttempts) {
  const std::vector<File> files = {offer("a.bin", "aaaa"), offer("b.bin", "bbb"), offer("c.bin", "cc")};
  writeFile(root / "b.bin/inside", "a folder in the way");
  parallelInstall installer(root.str(), files, *client, env, 4);
  ASSERT_TRUE(installer.install(0));
  Result<std::int64_t> b = installer.install(1);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("commit b.bin: rename " + root.str() + "/.vydl-")) << b.error().text();
  EXPECT_TRUE(b.error().text().ends_with(" " + (root / "b.bin") + ": Is a directory")) << b.error().text();
  EXPECT_EQ(server.count(std::string("/files/") + kChannel + "/b.bin"), 3u);
  EXPECT_EQ(env.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(readFile(root / "b.bin/inside"), "a folder in the way");
  EXPECT_EQ(temporarySizes(root.path()), std::vector<std::uintmax_t>{2});  // c.bin, ahead, until the installer ends
}

// A stop requested while the installer waits ends the wait at once, whatever it waits for:
// downloads held by the server (far past the client's 10 s timeout and its retries), or a
// retry pause that would never end by itself. Nothing is installed or left behind, and a
// stopped download is not tried again.
TEST_F(ParallelInstallTest, AStopEndsEveryWaitAtOnce) {
  enum class Wait { HeldDownloads, DownloadRetryPause, CommitRetryPause };
  struct Case {
    const char* name;
    Wait wait;
    int slots;
  };
  const Case cases[] = {
      {"four downloads held in flight", Wait::HeldDownloads, 8},
      {"one download held on the caller's thread", Wait::HeldDownloads, 1},
      {"the pause after a failed download", Wait::DownloadRetryPause, 4},
      {"the pause after a failed download, on the caller's thread", Wait::DownloadRetryPause, 1},
      {"the pause after a failed commit", Wait::CommitRetryPause, 4},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has files of its own on the one server.
    const std::string folder = "case" + std::to_string(round++);
    TempDir dir;
    test::FakeEnvironment pauses;
    pauses.holdPauses();
    std::vector<File> files;
    for (int i = 0; i < 4; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".bin";
      files.push_back(offer(path, std::string(100 + i, 'x')));
      test::Reply held = test::ok(std::string(100 + i, 'x'));
      held.StallBeforeHeaders = std::chrono::seconds(25);
      if (c.wait == Wait::HeldDownloads) server.serve(std::string("/files/") + kChannel + "/" + path, held);
    }
    const std::string first = std::string("/files/") + kChannel + "/" + files[0].Path;
    if (c.wait == Wait::DownloadRetryPause) server.serve(first, test::status(503));
    if (c.wait == Wait::CommitRetryPause) writeFile(dir / (files[0].Path + "/inside"), "a folder in the way");

    std::stop_source stop;
    bool waiting = false;
    std::jthread stopper([&] {
      waiting = eventually([&] {
        if (c.wait != Wait::HeldDownloads) return !pauses.pauses().empty();
        std::size_t asked = 0;
        for (const File& f : files) asked += server.count(std::string("/files/") + kChannel + "/" + f.Path);
        return asked == (c.slots == 1 ? 1u : files.size());
      });
      stop.request_stop();
    });
    {
      parallelInstall installer(dir.str(), files, *client, pauses, c.slots, stop.get_token());
      const Result<std::int64_t> r = test::returnsWithin(
          c.name, [&] { return installer.install(0); }, std::chrono::seconds(8));
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrCancelled)) << r.error().text();
    }
    stopper.join();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(server.count(first), 1u);
    EXPECT_EQ(pauses.pauses().size(), c.wait == Wait::HeldDownloads ? 0u : 1u);
    EXPECT_EQ(temporarySizes(dir.path()), std::vector<std::uintmax_t>{});
    for (const File& f : files) {
      const bool folderInTheWay = c.wait == Wait::CommitRetryPause && f.Path == files[0].Path;
      EXPECT_EQ(fs::is_regular_file(dir / f.Path), false) << f.Path;
      EXPECT_EQ(fs::exists(dir / f.Path), folderInTheWay) << f.Path;
    }
  }
}

}  // namespace
}  // namespace vy::core
