// Whole-file downloads cut short and taken up again, with the real asset client against a
// loopback server straight over HTTP/1.1 and through an HTTP/2 front: what the partial keeps,
// what a resumed request asks for, and that nothing planted at a partial's name is trusted,
// followed or written through.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/partial_file.h"
#include "tests/support/fake_environment.h"
#include "tests/support/file_record.h"
#include "tests/support/http_server.h"
#include "tests/support/served_client.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using vy::test::readFile;
using vy::test::writeFile;

std::string bodyOf(std::size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 13 + i / 509 + static_cast<std::size_t>(salt)) & 0xff);
  return s;
}

constexpr const char* kRoute = "/files/linux-x86_64/data/big.pak";

class PartialDownloadTest : public ::testing::TestWithParam<vy::test::Transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(client); }

  [[nodiscard]] fs::path partialDir() const { return root / ".vylauncher/partial"; }
  [[nodiscard]] fs::path partialOf(const File& f) const { return partialDir() / wholePartialName(f); }
  [[nodiscard]] fs::path recordOf(const File& f) const { return partialDir() / flushedRecordName(f); }

  // One attempt against a server that drops the connection after cut bytes of the body.
  void cutAt(const File& file, const std::string& body, std::int64_t cut) {
    vy::test::Reply r = vy::test::ok(body);
    r.CutAfter = cut;
    server.serve(kRoute, r);
    Result<std::int64_t> n = installFile(root.str(), file, *client, env);
    ASSERT_FALSE(n);
    server.serve(kRoute, vy::test::ok(body));
  }

  // The ranges the requests for the file asked for, in order ("" for none).
  [[nodiscard]] std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const test::SeenRequest& r : server.requests()) {
      if (r.Path == kRoute) out.push_back(r.header("range"));
    }
    return out;
  }

  vy::test::ServedClient served{GetParam()};
  vy::test::HttpServer& server = served.server;
  std::unique_ptr<Client>& client = served.client;
  vy::test::TempDir root;
  test::FakeEnvironment env;
};

INSTANTIATE_TEST_SUITE_P(Transports, PartialDownloadTest,
                         ::testing::Values(vy::test::Transport::Http11, vy::test::Transport::Http2),
                         vy::test::transportName);

TEST_P(PartialDownloadTest, ACutDownloadIsTakenUpAtTheBytesItRecorded) {
  const std::string body = bodyOf(3 * 1024 * 1024 + 5);
  const File file = test::fileRecord("data/big.pak", body);
  ASSERT_NO_FATAL_FAILURE(cutAt(file, body, 2 * 1024 * 1024 + 7));

  // What broke off is flushed and recorded, and nothing else is beside the destination.
  ASSERT_TRUE(fs::is_regular_file(partialOf(file)));
  const auto held = static_cast<std::int64_t>(fs::file_size(partialOf(file)));
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 2 * 1024 * 1024 + 7);
  EXPECT_EQ(readFile(recordOf(file)), std::to_string(held) + "\n");
  EXPECT_EQ(readFile(partialOf(file)), body.substr(0, static_cast<std::size_t>(held)));
  EXPECT_FALSE(fs::exists(root / "data/big.pak"));
  EXPECT_EQ(vy::test::fileMode(partialDir()), 0700u);

  Result<std::int64_t> n = installFile(root.str(), file, *client, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "data/big.pak"), body);
  EXPECT_EQ(vy::test::fileMode(root / "data/big.pak"), 0644u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(held) + "-"}));
  // The partial became the file; its record went with it.
  EXPECT_TRUE(fs::is_empty(partialDir()));
}

TEST_P(PartialDownloadTest, RetriesWithinOneInstallEachContinueWhereTheLastEnded) {
  const std::string body = bodyOf(3 * 1024 * 1024, 3);
  const File file = test::fileRecord("data/big.pak", body);
  // Every answer, the rests included, breaks off after 1.1 MiB: only resuming gets it whole.
  vy::test::Reply r = vy::test::ok(body);
  r.CutAfter = 1100 * 1024;
  server.serve(kRoute, r);
  Result<std::int64_t> n = installWithRetry(root.str(), file, *client, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "data/big.pak"), body);
  const std::vector<std::string> asked = ranges();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "");
  EXPECT_NE(asked[1], "");
  EXPECT_NE(asked[2], asked[1]);
}

TEST_P(PartialDownloadTest, APartialOfWrongBytesCostsOneDownloadFromNothing) {
  const std::string body = bodyOf(2 * 1024 * 1024, 5);
  const File file = test::fileRecord("data/big.pak", body);
  ASSERT_NO_FATAL_FAILURE(cutAt(file, body, 1536 * 1024));
  std::string wrong = readFile(partialOf(file));
  ASSERT_GT(wrong.size(), 1000u);
  wrong[wrong.size() / 2] ^= 0x20;
  writeFile(partialOf(file), wrong);

  Result<std::int64_t> n = installFile(root.str(), file, *client, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "data/big.pak"), body);
  const std::vector<std::string> asked = ranges();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], "bytes=" + std::to_string(wrong.size()) + "-");
  EXPECT_EQ(asked[2], "");
}

TEST_P(PartialDownloadTest, NothingPlantedAtAPartialsNameIsTrustedOrWrittenThrough) {
  const std::string body = bodyOf(1536 * 1024, 7);
  const File file = test::fileRecord("data/big.pak", body);
  const fs::path outside = root / "outside.bin";
  const std::string outsideBytes = body.substr(0, 1024 * 1024);  // the right bytes, to tempt a resume
  server.serve(kRoute, vy::test::ok(body));
  struct Case {
    const char* name;
    std::function<void(const File&)> plant;
    bool beside;  // the partial's name stays taken: downloaded beside the destination
  };
  const auto plantPartial = [&](const std::function<void(const fs::path&)>& make) {
    return [&, make](const File& f) {
      fs::create_directories(partialDir());
      fs::remove_all(partialOf(f));
      make(partialOf(f));
      writeFile(recordOf(f), "1048576\n");
    };
  };
  const Case cases[] = {
      {"a symbolic link to a file outside", plantPartial([&](const fs::path& p) { fs::create_symlink(outside, p); }),
       false},
      {"a hard link to a file outside", plantPartial([&](const fs::path& p) { fs::create_hard_link(outside, p); }),
       false},
      {"a FIFO", plantPartial([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }), false},
      {"an empty folder", plantPartial([](const fs::path& p) { fs::create_directory(p); }), false},
      {"a folder with a file in it", plantPartial([](const fs::path& p) {
         fs::create_directory(p);
         writeFile(p / "x", "x");
       }),
       true},
      {"a record longer than the partial",
       [&](const File& f) {
         fs::create_directories(partialDir());
         writeFile(partialOf(f), outsideBytes.substr(0, 1000));
         writeFile(recordOf(f), "1048576\n");
       },
       false},
      {"a partial longer than the file",
       [&](const File& f) {
         fs::create_directories(partialDir());
         writeFile(partialOf(f), body + "more");
         writeFile(recordOf(f), std::to_string(body.size() + 4) + "\n");
       },
       false},
      {"no record",
       [&](const File& f) {
         fs::create_directories(partialDir());
         writeFile(partialOf(f), outsideBytes);
       },
       false},
      {"a record that is a link",
       [&](const File& f) {
         fs::create_directories(partialDir());
         writeFile(partialOf(f), outsideBytes);
         writeFile(root / "count", "1048576\n");
         fs::create_symlink(root / "count", recordOf(f));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(partialDir());
    fs::remove_all(root / "data");
    writeFile(outside, outsideBytes);
    c.plant(file);
    const std::size_t before = ranges().size();
    Result<std::int64_t> n = installFile(root.str(), file, *client, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(readFile(root / "data/big.pak"), body);
    const std::vector<std::string> asked = ranges();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), "");
    EXPECT_EQ(readFile(outside), outsideBytes);
    EXPECT_EQ(fs::exists(partialOf(file)), c.beside);
    EXPECT_FALSE(fs::exists(fs::symlink_status(recordOf(file))));
  }
}

TEST_P(PartialDownloadTest, APartialForAHashNoLongerWantedIsRemoved) {
  const std::string body = bodyOf(1536 * 1024, 9);
  const File file = test::fileRecord("data/big.pak", body);
  ASSERT_NO_FATAL_FAILURE(cutAt(file, body, 1024 * 1024));
  ASSERT_TRUE(fs::exists(partialOf(file)));
  ASSERT_TRUE(removePartials(root.str(), {file}));
  EXPECT_TRUE(fs::exists(partialOf(file)));
  EXPECT_TRUE(fs::exists(recordOf(file)));

  const File changed = test::fileRecord("data/big.pak", bodyOf(1536 * 1024, 10));
  ASSERT_TRUE(removePartials(root.str(), {changed}));
  EXPECT_FALSE(fs::exists(partialDir()));
}

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// A record that cannot be written (here a folder in the way of its temporary name, as a full
// disk would refuse it) costs the download nothing: it goes on and installs.
TEST_P(PartialDownloadTest, ARecordThatCannotBeWrittenDoesNotFailTheDownload) {
  const std::string body = bodyOf(static_cast<std::size_t>(kCheckpointBytes) + 1024 * 1024, 11);
  const File file = test::fileRecord("data/big.pak", body);
  server.serve(kRoute, vy::test::ok(body));
  fs::create_directories(partialDir() / (flushedRecordName(file) + ".tmp") / "in-the-way");
  Result<std::int64_t> n = installFile(root.str(), file, *client, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "data/big.pak"), body);
  EXPECT_FALSE(fs::exists(recordOf(file)));
}

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// A partial that holds the whole file, recorded, is checked and installed without a request;
// one that holds the right length of wrong bytes costs one download.
TEST_P(PartialDownloadTest, APartialHoldingTheWholeFileNeedsNoRequest) {
  const std::string body = bodyOf(1536 * 1024, 13);
  const File file = test::fileRecord("data/big.pak", body);
  server.serve(kRoute, vy::test::ok(body));
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "the right bytes" : "wrong bytes");
    fs::remove_all(root / "data");
    fs::create_directories(partialDir());
    std::string held = body;
    if (!right) held[1000] ^= 1;
    writeFile(partialOf(file), held);
    writeFile(recordOf(file), std::to_string(body.size()) + "\n");
    const std::size_t before = ranges().size();
    Result<std::int64_t> n = installFile(root.str(), file, *client, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(readFile(root / "data/big.pak"), body);
    EXPECT_EQ(ranges().size() - before, right ? 0u : 1u);
    if (!right) {
      EXPECT_EQ(ranges().back(), "");
    }
  }
}

}  // namespace
}  // namespace vy::core
