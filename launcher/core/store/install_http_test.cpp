// Installation with the real asset client against a loopback HTTP server.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/paths.h"
#include "tests/support/fake_environment.h"
#include "tests/support/file_record.h"
#include "tests/support/http_server.h"
#include "tests/support/served_client.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using vy::test::HttpServer;
using vy::test::readFile;
using vy::test::TempDir;
using vy::test::writeFile;

File recordOf(std::string path, std::string_view content, bool executable = false) {
  return test::fileRecord(std::move(path), content, false, executable);
}

// The bytes repeat every 256, but i / 509 shifts the pattern as it goes: s[0] and s[256] are both
// 0 while s[512] is 1. Pieces swapped or repeated by the transfer therefore tend to change the
// hash.
std::string bodyOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return s;
}

// Every case runs straight over HTTP/1.1 and through an HTTP/2 front.
class InstallHttpTest : public ::testing::TestWithParam<vy::test::Transport> {
 protected:
  // A null client ends the case here, before a test body dereferences it.
  void SetUp() override { ASSERT_TRUE(client); }

  // Counts temporaries in the whole tree by their name prefix; rfind with position 0 is a
  // starts-with test.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
      if (e.path().filename().string().rfind(".vydl-", 0) == 0) ++n;
    }
    return n;
  }

  // Must stay ahead of server and client, which are references to its members and are bound in
  // declaration order.
  vy::test::ServedClient served{GetParam()};
  HttpServer& server = served.server;
  std::unique_ptr<Client>& client = served.client;
  TempDir root;
  test::FakeEnvironment env;  // records the pauses instead of sleeping
};

INSTANTIATE_TEST_SUITE_P(Transports, InstallHttpTest,
                         ::testing::Values(vy::test::Transport::Http11, vy::test::Transport::Http2),
                         vy::test::transportName);

TEST_P(InstallHttpTest, StreamsALargeFileIntoPlace) {
  // Three bytes over 5 MiB, so the last piece is an odd remainder rather than a full buffer.
  const std::string body = bodyOf(5 * 1024 * 1024 + 3);
  const File file = recordOf("Data\\Big.pak", body);
  // The backslash of the release path becomes a slash both in the request and on disk.
  server.serve("/files/linux-x86_64/Data/Big.pak", vy::test::ok(body, vy::test::BodyForm::Chunked));
  Result<std::int64_t> n = installWithRetry(root.str(), file, *client, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, file.Size);
  EXPECT_EQ(readFile(root / "Data/Big.pak"), body);
  EXPECT_EQ(vy::test::fileMode(root / "Data/Big.pak"), 0644u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Query, "sha256=" + file.SHA256);
  EXPECT_TRUE(env.pauses().empty());
}

TEST_P(InstallHttpTest, FailuresAreRetriedThreeTimes) {
  const std::string body = bodyOf(70'000);
  const File file = recordOf("maps/world.map", body);
  std::string flipped = body;
  // One flipped bit keeps the length at 70000, so only the hash check can notice it.
  flipped[100] ^= 0x40;
  const std::string got = hexEncode(sha256(asBytes(flipped)));
  struct Case {
    const char* name;
    vy::test::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"one byte short", vy::test::ok(body.substr(0, body.size() - 1)),
       "maps/world.map: got 69999 bytes, release says 70000"},
      {"wrong content", vy::test::ok(flipped),
       "maps/world.map: hash mismatch (got " + got.substr(0, 12) + ", want " + file.SHA256.substr(0, 12) + ")"},
      {"not found", vy::test::status(404), "download maps/world.map: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root / "maps/world.map", "installed earlier");
    server.serve("/files/linux-x86_64/maps/world.map", c.reply);
    // The server's count runs on across the cases, so each case measures its own three requests as
    // a difference.
    const std::size_t before = server.count("/files/linux-x86_64/maps/world.map");
    env.clearPauses();
    Result<std::int64_t> n = installWithRetry(root.str(), file, *client, env);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
    EXPECT_EQ(server.count("/files/linux-x86_64/maps/world.map") - before, 3u);
    // Three attempts have two gaps, 1 s and then 2 s; nothing is waited after the last failure.
    EXPECT_EQ(env.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    // A failed download must leave the installed file as it was, with no temporary beside it.
    EXPECT_EQ(readFile(root / "maps/world.map"), "installed earlier");
    EXPECT_EQ(leftovers(), 0u);
  }
}

}  // namespace
}  // namespace vy::core
