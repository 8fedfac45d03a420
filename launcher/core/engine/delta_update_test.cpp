// Updates that find part of what they download already in the game folder: a renamed or
// copied file, and a changed file with a piece index. The plan's texts and the bar count only
// what comes over the network; nothing of the assemblies stays behind.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/paths.h"
#include "tests/support/delta_objects.h"
#include "tests/support/engine_realm.h"

namespace vy::core {
namespace {

using enginetest::Realm;
using enginetest::RecordingProgress;
using test::readFile;
using Files = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

class DeltaUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { realm.mark(); }

  void update(RecordingProgress& progress, EngineResult* out = nullptr) {
    auto engine = realm.engine();
    Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
    ASSERT_TRUE(r) << r.error().text();
    if (out != nullptr) *out = std::move(*r);
  }
  bool saw(const RecordingProgress& p, const std::string& message) const {
    return std::find(p.messages.begin(), p.messages.end(), message) != p.messages.end();
  }

  Realm realm;
};

TEST_F(DeltaUpdateTest, RenamedAndCopiedFilesAreNotDownloaded) {
  const std::string pak = randomBytes(300 * 1024, 1), map = randomBytes(2048, 2);
  realm.offer(1, {{"game.exe", "game"}, {"data/old.pak", pak}, {"maps/a.map", map}});
  RecordingProgress first;
  update(first);
  const std::size_t before = realm.fileRequests().size();

  // old.pak moves to new.pak; a.map gets a second copy under another name.
  realm.offer(2, {{"game.exe", "game"}, {"data/new.pak", pak}, {"maps/a.map", map}, {"maps/b.map", map}});
  RecordingProgress second;
  EngineResult result;
  update(second, &result);
  EXPECT_EQ(realm.fileRequests().size(), before);
  EXPECT_EQ(result.BytesMoved, 300 * 1024 + 2048);
  EXPECT_EQ(result.BytesFetched, 0);
  EXPECT_EQ(readFile(realm.root / "data/new.pak"), pak);
  EXPECT_EQ(readFile(realm.root / "maps/b.map"), map);
  EXPECT_FALSE(fs::exists(realm.root / "data/old.pak"));
  EXPECT_TRUE(saw(second, "2 file(s), nothing to download: 302.0 KB is already on this computer"));
  // Each copy is reported like an installed file: its line, then the bar over the plan's bytes,
  // once the reuse has been told and only then.
  const auto from = std::find(second.calls.begin(), second.calls.end(),
                              "Message 2 file(s), nothing to download: 302.0 KB is already on this computer");
  ASSERT_NE(from, second.calls.end());
  const std::vector<std::string> installing(from + 1, from + 5);
  const std::string total = std::to_string(300 * 1024 + 2048);
  EXPECT_EQ(installing,
            (std::vector<std::string>{"File 1/2 data/new.pak", "Bytes " + std::to_string(300 * 1024) + "/" + total,
                                      "File 2/2 maps/b.map", "Bytes " + total + "/" + total}));
  EXPECT_EQ(std::count_if(second.calls.begin(), second.calls.end(),
                          [](const std::string& c) { return c.find("already on this computer") != std::string::npos; }),
            1);
}

TEST_F(DeltaUpdateTest, AChangedFileWithAPieceIndexCostsItsChangedPieces) {
  const std::string old = randomBytes(4 * 1024 * 1024, 3);
  realm.offer(1, {{"game.exe", "game"}, {"data/big.pak", old}});
  RecordingProgress first;
  update(first);
  const std::size_t before = realm.fileRequests().size();

  std::string next = old;
  next.replace(1024 * 1024, 512 * 1024, randomBytes(512 * 1024, 4));
  const test::DeltaObjects d = test::deltaObjectsOf(next);
  d.serve(realm.server);
  realm.offer(2, {{"game.exe", "game"}, {"data/big.pak", next}}, [&](nlohmann::json& r) {
    r["files"][1]["chunks"] = {{"sha256", d.indexSha}, {"size", d.indexDoc.size()}};
  });
  // What the folder lacks, as the launcher will find it.
  std::set<std::string> have;
  for (const auto& f : delta::chunkBytes(asBytes(old), d.index.params)) have.insert(hexEncode(f.piece.sha256));
  std::int64_t lacking = 0, stored = 0;
  std::set<std::string> asked;
  for (const delta::Piece& p : d.index.pieces) {
    const std::string sha = hexEncode(p.sha256);
    if (have.contains(sha)) continue;
    lacking += p.size;
    if (asked.insert(sha).second) stored += static_cast<std::int64_t>(d.stored.at(sha).size());
  }
  ASSERT_GT(lacking, 0);

  RecordingProgress second;
  EngineResult result;
  update(second, &result);
  EXPECT_EQ(readFile(realm.root / "data/big.pak"), next);
  // Installed: the whole file; over the network: its missing pieces as the server stores them.
  EXPECT_EQ(result.BytesMoved, static_cast<std::int64_t>(next.size()));
  EXPECT_EQ(result.BytesFetched, stored);
  EXPECT_EQ(realm.fileRequests().size(), before);
  const std::int64_t size = static_cast<std::int64_t>(next.size());
  EXPECT_TRUE(saw(second, "1 file(s), " + fetchText(lacking, size)));
  EXPECT_NE(std::find(second.calls.begin(), second.calls.end(), fmt::format("Bytes {}/{}", lacking, lacking)),
            second.calls.end());
  for (const std::string& r : second.received) {
    EXPECT_TRUE(r.ends_with(fmt::format("/{}", lacking))) << r;
  }
  EXPECT_FALSE(fs::exists(realm.root / kPartialFolder));

  // The next update finds it current and fetches nothing at all.
  const std::size_t seen = realm.server.requests().size();
  RecordingProgress third;
  update(third);
  std::size_t pieces = 0;
  for (std::size_t i = seen; i < realm.server.requests().size(); ++i) {
    if (!realm.server.requests()[i].Path.starts_with("/v1/")) ++pieces;
  }
  EXPECT_EQ(pieces, 0u);
}

}  // namespace
}  // namespace vy::core
