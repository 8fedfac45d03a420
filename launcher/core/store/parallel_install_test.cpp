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
#include "tests/support/served_client.h"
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

// Every case runs straight over HTTP/1.1 and through an HTTP/2 front.
class ParallelInstallTest : public ::testing::TestWithParam<test::Transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(client); }
  File offer(const std::string& path, const std::string& bytes) {
    server.serve(std::string("/files/") + kChannel + "/" + path, test::ok(bytes));
    return test::fileRecord(path, bytes);
  }

  test::ServedClient served{GetParam()};
  HttpServer& server = served.server;
  std::unique_ptr<Client>& client = served.client;
  TempDir root;
  test::FakeEnvironment env;
};

INSTANTIATE_TEST_SUITE_P(Transports, ParallelInstallTest,
                         ::testing::Values(test::Transport::Http11, test::Transport::Http2), test::transportName);

// The running launcher is the second of six files. The later ones arrive before its turn, but
// it is set aside only when its own turn commits it.
TEST_P(ParallelInstallTest, TheRunningLauncherIsSetAsideOnlyAtItsTurn) {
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
TEST_P(ParallelInstallTest, RetriesAndPausesStayPerFile) {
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
TEST_P(ParallelInstallTest, AFailedCommitTakesTheRemainingAttempts) {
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
TEST_P(ParallelInstallTest, AStopEndsEveryWaitAtOnce) {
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

// The number in flight follows the server: the build's 8 over HTTP/1.1, 64 once the server
// answered over HTTP/2, all of them on one connection there. A stop then ends every one of them
// at once and leaves no temporary file.
TEST_P(ParallelInstallTest, InFlightFollowsTheServerAndAStopEndsThemAll) {
  const bool h2 = GetParam() == test::Transport::Http2;
  std::vector<File> files = {offer("first.bin", "answered at once")};
  for (int i = 0; i < 100; ++i) {
    const std::string path = "held/f" + std::to_string(i) + ".bin";
    files.push_back(offer(path, std::string(1000 + i, 'h')));
    test::Reply held = test::ok(std::string(1000 + i, 'h'));
    held.StallBeforeHeaders = std::chrono::seconds(25);
    server.serve(std::string("/files/") + kChannel + "/" + path, held);
  }
  const auto asked = [&] {
    std::size_t n = 0;
    for (const File& f : files) n += server.count(std::string("/files/") + kChannel + "/" + f.Path);
    return n;
  };
  std::stop_source stop;
  const std::size_t want = 1 + (h2 ? 64u : 8u);
  std::size_t settled = 0;
  std::chrono::steady_clock::time_point stoppedAt, returned;
  Result<std::int64_t> r = 0;
  {
    parallelInstall installer(root.str(), files, *client, env, inFlight{8, 64}, stop.get_token());
    ASSERT_TRUE(installer.install(0));
    std::jthread stopper([&] {
      if (eventually([&] { return asked() >= want; })) {
        // None beyond the number.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        settled = asked();
      }
      stoppedAt = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    r = test::returnsWithin(
        "the held downloads", [&] { return installer.install(1); }, std::chrono::seconds(8));
    returned = std::chrono::steady_clock::now();
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCancelled)) << r.error().text();
  EXPECT_EQ(settled, want);
  RecordProperty("stop_to_all_ended_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(returned - stoppedAt).count()));
  EXPECT_EQ(temporarySizes(root.path()), std::vector<std::uintmax_t>{});
  if (h2) {
    EXPECT_TRUE(client->multiplexed());
    EXPECT_EQ(client->connectionsOpened(), 1);
  }
}

// An update of many files over HTTP/2 opens at most two connections. When nginx ends each
// after 100 requests with GOAWAY, the requests it did not take go on the next connection and
// every file is installed; each such end costs a few connections (seen: two or three, while
// the closing one finishes its streams), not one for each request in flight. Over HTTP/1.1 it
// is the same update.
TEST_P(ParallelInstallTest, ManyFilesOnFewConnectionsThroughGoaway) {
  const bool h2 = GetParam() == test::Transport::Http2;
  for (int keepalive : {0, 100}) {
    SCOPED_TRACE(keepalive);
    test::ServedClient own(GetParam(), keepalive);
    ASSERT_TRUE(own.client);
    std::vector<File> files;
    for (int i = 0; i < 600; ++i) {
      const std::string path = "many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
      const std::string bytes(1 + (i * 97) % 9000, static_cast<char>('a' + i % 26));
      own.server.serve(std::string("/files/") + kChannel + "/" + path, test::ok(bytes));
      files.push_back(test::fileRecord(path, bytes));
    }
    TempDir dir;
    parallelInstall installer(dir.str(), files, *own.client, env, inFlight{8, 64});
    for (std::size_t i = 0; i < files.size(); ++i) {
      Result<std::int64_t> n = installer.install(i);
      ASSERT_TRUE(n) << files[i].Path << ": " << n.error().text();
    }
    ASSERT_TRUE(installer.flushFolders());
    for (const File& f : files) ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(dir / f.Path)), f.Size) << f.Path;
    EXPECT_EQ(own.server.requests().size(), files.size());
    if (!h2) continue;
    ASSERT_TRUE(eventually([&] { return own.front->log().size() == files.size(); }));
    const std::size_t connections = own.front->connections();
    EXPECT_EQ(static_cast<std::int64_t>(connections), own.client->connectionsOpened());
    if (keepalive == 0) {
      EXPECT_LE(connections, 2u);
    } else {
      EXPECT_GE(connections, files.size() / 100);
      EXPECT_LE(connections, 4 * files.size() / 100);
    }
  }
}

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// The folders are made once for the whole list, so a folder moved or removed after its first
// file went in would take the later files with it, away from their paths: the next attempt
// of a file that failed there makes the folder again, and the end of the installation finds
// that the folder at the path is not the one written into, and says so.
TEST_P(ParallelInstallTest, AFolderMovedOrRemovedDuringTheInstallationIsReported) {
  struct Case {
    const char* name;
    bool removed;  // else moved aside
    int slots;
  };
  const Case cases[] = {
      {"moved, one at a time", false, 1},
      {"moved, several in flight", false, 8},
      {"removed, one at a time", true, 1},
      {"removed, several in flight", true, 8},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(round++) + "/a";
    const std::vector<File> files = {offer(folder + "/x.bin", "first"), offer(folder + "/y.bin", "second")};
    TempDir dir;
    parallelInstall installer(dir.str(), files, *client, env, c.slots);
    ASSERT_TRUE(installer.install(0));
    if (c.removed) {
      fs::remove_all(dir / folder);
    } else {
      fs::rename(dir / folder, dir / (folder + "-aside"));
    }
    Result<std::int64_t> n = installer.install(1);
    ASSERT_TRUE(n) << n.error().text();
    const Status flushed = installer.flushFolders();
    ASSERT_FALSE(flushed);
    const std::string local = dir / folder;
    if (c.removed) {
      EXPECT_EQ(flushed.error().text(), local + ": moved or replaced while files were installed into it");
      EXPECT_EQ(readFile(dir / files[1].Path), "second");
    } else {
      EXPECT_EQ(flushed.error().text(), "open " + local + ": No such file or directory");
      EXPECT_EQ(readFile(dir / (folder + "-aside/x.bin")), "first");
    }
    EXPECT_EQ(temporarySizes(dir.path()), std::vector<std::uintmax_t>{});
  }
}

}  // namespace
}  // namespace vy::core
