// Installing files with a piece index through the real asset client and a loopback server:
// only the pieces the folder lacks are fetched, a stopped assembly is taken up again, every
// fault of the piece path ends in the whole-file download, and the installed file is only
// ever replaced by its rename.
#include "launcher/core/store/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/local_sources.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/plan.h"
#include "tests/support/delta_objects.h"
#include "tests/support/fake_environment.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::DeltaObjects;
using test::HttpServer;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr const char* kGamePath = "data/big.pak";

// Bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Passes every call on, records the pieces asked for and those that came, and can ask for a
// stop once enough have come.
class watchedSource final : public fetcher {
 public:
  explicit watchedSource(fetcher& inner) : inner_(inner) {}
  Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override {
    ++wholeFiles;
    return inner_.Fetch(path, sha256, size, out);
  }
  Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize, std::stop_token stop) override {
    if (beforePiece) beforePiece();
    Result<Bytes> got = inner_.FetchPiece(sha256, maxSize, std::move(stop));
    std::lock_guard lock(mu);
    asked.insert(std::string(sha256));
    if (got) {
      came.insert(std::string(sha256));
      if (stopAfter > 0 && came.size() >= stopAfter) stopper.request_stop();
    }
    return got;
  }
  Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size, std::stop_token stop) override {
    ++indexes;
    return inner_.FetchChunkIndex(sha256, size, std::move(stop));
  }

  std::mutex mu;
  std::set<std::string> asked, came;
  std::atomic<int> wholeFiles{0}, indexes{0};
  std::size_t stopAfter = 0;
  std::stop_source stopper;
  std::function<void()> beforePiece;

 private:
  fetcher& inner_;
};

class DeltaDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::NewClient(server.url(), {}, "linux-x86_64", {}, std::chrono::seconds(20));
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }

  static std::string fileURL(std::string_view rel) { return "/files/linux-x86_64/" + std::string(rel); }

  // Serves content whole and as pieces; the release record names its index.
  File publish(const DeltaObjects& d, std::string_view content, const std::string& rel = kGamePath) {
    d.serve(server);
    server.serve(fileURL(rel), test::ok(std::string(content)));
    return d.fileOf(rel, content);
  }

  // The pieces of wanted that old lacks.
  static std::set<std::string> missing(const DeltaObjects& wanted, std::string_view old) {
    std::set<std::string> have;
    for (const auto& f : delta::chunkBytes(asBytes(old), wanted.index.params)) have.insert(hexEncode(f.piece.sha256));
    std::set<std::string> out;
    for (const delta::Piece& p : wanted.index.pieces) {
      if (!have.contains(hexEncode(p.sha256))) out.insert(hexEncode(p.sha256));
    }
    return out;
  }

  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".vydl-") || e.path().parent_path().filename() == "partial") out.push_back(name);
    }
    return out;
  }

  // The assembly folder, or an entry of it.
  std::string partial(std::string_view name = {}) const {
    std::string at = root / kPartialFolder;
    if (!name.empty()) at += "/" + std::string(name);
    return at;
  }

  HttpServer server;
  std::unique_ptr<Client> client;
  TempDir root;
  test::FakeEnvironment env;
};

// Only the pieces around a change come over the network, the rest from the file in place.
TEST_F(DeltaDownloadTest, FetchesOnlyThePiecesAroundAChange) {
  const std::string old = randomBytes(8 * kMiB, 1);
  struct Case {
    const char* name;
    std::string next;
    std::int64_t changed;
  };
  std::string overwritten = old;
  const std::string fresh = randomBytes(kMiB, 2);
  overwritten.replace(3 * kMiB + 12345, kMiB, fresh);
  std::string inserted = old;
  inserted.insert(5 * kMiB + 777, randomBytes(100 * 1024, 3));
  std::string cut = old;
  cut.erase(kMiB / 2, 300 * 1024);
  // New bytes the file holds twice: their pieces are fetched once and written to both places.
  std::string twice = old;
  const std::string block = randomBytes(512 * 1024, 20);
  twice.insert(6 * kMiB, block);
  twice.insert(2 * kMiB, block);
  // Runs of the current file that move: each is copied from where it is now.
  const std::string swapped = old.substr(5 * kMiB + 4321) + old.substr(0, 5 * kMiB + 4321);
  const Case cases[] = {
      {"1 MiB overwritten in the middle", overwritten, kMiB},
      {"the two parts of the file swapped", swapped, 0},
      {"100 KiB inserted", inserted, 100 * 1024},
      {"300 KiB cut out", cut, 0},
      {"the same new 512 KiB twice", twice, 512 * 1024 + 4 * 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root / kGamePath, old);
    const std::size_t before = server.requests().size();
    const DeltaObjects d = test::deltaObjectsOf(c.next);
    const File file = publish(d, c.next);
    watchedSource source(*client);
    Result<std::int64_t> n = installWithRetry(root.str(), file, source, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(readFile(root / kGamePath), c.next);
    EXPECT_EQ(source.wholeFiles, 0);
    EXPECT_EQ(source.indexes, 1);
    EXPECT_EQ(source.asked, missing(d, old));
    // The changed bytes and at most the pieces on either side of each edge.
    std::int64_t fetched = 0;
    for (const auto& sha : source.asked) fetched += static_cast<std::int64_t>(d.stored.at(sha).size());
    EXPECT_LE(fetched, c.changed + 2 * static_cast<std::int64_t>(d.index.params.max));
    // One request for the index and one for each distinct piece.
    EXPECT_EQ(server.requests().size() - before, 1 + source.asked.size());
    EXPECT_TRUE(strayFiles().empty());
  }
}

// The pieces of the current file are hashed by the survey and copied later: bytes changed in
// between are caught by the check of the whole assembly, which is then removed.
TEST_F(DeltaDownloadTest, ACurrentFileChangedAfterItsSurveyIsNotInstalled) {
  const std::string old = randomBytes(4 * kMiB, 30);
  std::string next = old;
  next.replace(2 * kMiB, 64 * 1024, randomBytes(64 * 1024, 31));
  const DeltaObjects d = test::deltaObjectsOf(next);
  const File file = publish(d, next);
  writeFile(root / kGamePath, old);
  watchedSource source(*client);
  Result<pieceSurvey> survey = surveyPieces(root.str(), file, source);
  ASSERT_TRUE(survey) << survey.error().text();
  ASSERT_TRUE(survey->worthIt());
  // One byte of a piece the survey found, changed in place.
  std::string changed = old;
  changed[3 * kMiB + 5] ^= 1;
  writeFile(root / kGamePath, changed);

  const UniqueFd folder(::open((root / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  Result<assembledFile> built = assemblePieces(root.str(), file, folder.get(), "big.pak", *survey, source);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "data/big.pak: the assembled pieces do not match the release");
  EXPECT_FALSE(fs::exists(partial(partialNameOf(file))));
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ(readFile(root / kGamePath), changed);

  // The install that held this survey comes whole.
  localSources local;
  local.surveyed = true;
  local.pieces = std::make_shared<const pieceSurvey>(std::move(*survey));
  Result<std::int64_t> n = installWithRetry(root.str(), file, source, env, {}, local);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / kGamePath), next);
  EXPECT_EQ(source.wholeFiles, 1);
}

// The installed file is read, never written: it keeps its inode and bytes until the rename.
TEST_F(DeltaDownloadTest, TheInstalledFileStaysAsItWasUntilTheRename) {
  const std::string old = randomBytes(4 * kMiB, 4);
  std::string next = old;
  next.replace(2 * kMiB, 512 * 1024, randomBytes(512 * 1024, 5));
  writeFile(root / kGamePath, old);
  struct stat before {};
  ASSERT_EQ(::stat((root / kGamePath).c_str(), &before), 0);
  const DeltaObjects d = test::deltaObjectsOf(next);
  const File file = publish(d, next);
  watchedSource source(*client);
  std::atomic<int> checks{0};
  std::atomic<bool> unchanged{true};
  source.beforePiece = [&] {
    struct stat now {};
    const bool same = ::stat((root / kGamePath).c_str(), &now) == 0 && now.st_ino == before.st_ino &&
                      now.st_size == before.st_size && readFile(root / kGamePath) == old;
    if (!same) unchanged = false;
    ++checks;
  };
  Result<std::int64_t> n = installWithRetry(root.str(), file, source, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_GT(checks.load(), 0);
  EXPECT_TRUE(unchanged.load());
  struct stat after {};
  ASSERT_EQ(::stat((root / kGamePath).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(root / kGamePath), next);
  EXPECT_EQ(test::fileMode(root / kGamePath), 0644u);
}

// A stopped download keeps its assembly; the next one fetches only the pieces the first did
// not get, and the installed file is the old one until then.
TEST_F(DeltaDownloadTest, AStoppedDownloadIsTakenUpWhereItEnded) {
  const std::string old = randomBytes(16 * kMiB, 6);
  std::string next = old;
  next.replace(kMiB, 4 * kMiB, randomBytes(4 * kMiB, 7));
  writeFile(root / kGamePath, old);
  const DeltaObjects d = test::deltaObjectsOf(next);
  const File file = publish(d, next);
  const std::set<std::string> wanted = missing(d, old);
  ASSERT_GT(wanted.size(), 30u);

  watchedSource first(*client);
  first.stopAfter = 12;
  Result<stagedFile> stopped = stagedFile::download(root.str(), file, first, first.stopper.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(first.wholeFiles, 0);
  EXPECT_EQ(readFile(root / kGamePath), old);
  EXPECT_GE(first.came.size(), 12u);
  EXPECT_LT(first.came.size(), wanted.size());
  ASSERT_TRUE(fs::exists(partial(partialNameOf(file))));

  watchedSource second(*client);
  Result<std::int64_t> n = installWithRetry(root.str(), file, second, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / kGamePath), next);
  EXPECT_EQ(second.wholeFiles, 0);
  for (const std::string& sha : second.asked) EXPECT_FALSE(first.came.contains(sha)) << sha;
  std::set<std::string> all = first.came;
  all.insert(second.asked.begin(), second.asked.end());
  EXPECT_EQ(all, wanted);
  EXPECT_FALSE(fs::exists(partial(partialNameOf(file))));
}

// An assembly complete but dropped before its rename (a stop between the download and the
// commit) is kept: the next attempt fetches nothing.
TEST_F(DeltaDownloadTest, AnAssemblyDroppedBeforeItsRenameIsKept) {
  const std::string old = randomBytes(2 * kMiB, 16);
  std::string next = old;
  next.replace(kMiB, 300 * 1024, randomBytes(300 * 1024, 17));
  writeFile(root / kGamePath, old);
  const DeltaObjects d = test::deltaObjectsOf(next);
  const File file = publish(d, next);
  watchedSource first(*client);
  {
    Result<stagedFile> staged = stagedFile::download(root.str(), file, first);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_TRUE(staged->flush(file));
  }
  EXPECT_FALSE(first.asked.empty());
  EXPECT_EQ(readFile(root / kGamePath), old);
  EXPECT_EQ(readFile(partial(partialNameOf(file))), next);
  watchedSource second(*client);
  Result<std::int64_t> n = installWithRetry(root.str(), file, second, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / kGamePath), next);
  EXPECT_TRUE(second.asked.empty());
  EXPECT_EQ(second.wholeFiles, 0);
}

// Whatever sits at an assembly's name is read, never written: a hard link planted there to a
// file elsewhere (or to a stopped assembly, or to the installed file itself) keeps that file's
// bytes and inode, and the installed file shares its inode with nothing.
TEST_F(DeltaDownloadTest, WhatSitsAtTheAssemblysNameIsOnlyRead) {
  const std::string old = randomBytes(8 * kMiB, 30);
  std::string next = old;
  next.replace(2 * kMiB, 2 * kMiB, randomBytes(2 * kMiB, 31));
  const DeltaObjects d = test::deltaObjectsOf(next);
  const std::set<std::string> wanted = missing(d, old);
  ASSERT_GT(wanted.size(), 12u);
  const TempDir outside;
  struct Case {
    const char* name;
    // Makes the file the link will name; returns it.
    std::function<std::string(const File&)> target;
    bool takenUp;  // the pieces a stopped update fetched are not fetched again
  };
  std::set<std::string> cameBefore;
  const Case cases[] = {
      {"a file outside the game folder",
       [&](const File&) {
         writeFile(outside / "notes.txt", "the player's own notes\n");
         return outside / "notes.txt";
       },
       false},
      {"a savegame inside the game folder",
       [&](const File&) {
         writeFile(root / "saves/slot1.sav", randomBytes(3 * kMiB, 32));
         return root / "saves/slot1.sav";
       },
       false},
      {"the installed file itself", [&](const File&) { return root / kGamePath; }, false},
      {"a stopped assembly, linked from outside",
       [&](const File& file) {
         watchedSource first(*client);
         first.stopAfter = 6;
         EXPECT_FALSE(stagedFile::download(root.str(), file, first, first.stopper.get_token()));
         cameBefore = first.came;
         fs::rename(partial(partialNameOf(file)), outside / "kept.part");
         return outside / "kept.part";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / kPartialFolder);
    writeFile(root / kGamePath, old);
    const File file = publish(d, next);
    const std::string target = c.target(file);
    // Digests, so that a failure prints short lines.
    const auto digestOf = [](const std::string& path) { return hexEncode(sha256(asBytes(readFile(path)))); };
    const std::string bytes = digestOf(target);
    struct stat was {};
    ASSERT_EQ(::stat(target.c_str(), &was), 0);
    fs::create_directories(partial());
    ASSERT_EQ(::link(target.c_str(), partial(partialNameOf(file)).c_str()), 0) << std::strerror(errno);

    watchedSource source(*client);
    Result<std::int64_t> n = installWithRetry(root.str(), file, source, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(digestOf(root / kGamePath), hexEncode(sha256(asBytes(next))));
    EXPECT_EQ(source.wholeFiles, 0);
    if (c.takenUp) {
      EXPECT_FALSE(cameBefore.empty());
      for (const std::string& sha : source.asked) EXPECT_FALSE(cameBefore.contains(sha)) << sha;
    }
    struct stat installed {};
    ASSERT_EQ(::stat((root / kGamePath).c_str(), &installed), 0);
    EXPECT_EQ(installed.st_nlink, 1u);
    if (target != root / kGamePath) {
      struct stat now {};
      ASSERT_EQ(::stat(target.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_NE(now.st_ino, installed.st_ino);
      EXPECT_EQ(now.st_nlink, 1u) << "the planted link is still there";
      EXPECT_EQ(digestOf(target), bytes);
    }
    EXPECT_TRUE(strayFiles().empty());
  }
}

// Whatever goes wrong with the pieces, the file comes whole, right and at the first attempt.
TEST_F(DeltaDownloadTest, EveryFaultOfThePiecesEndsInTheWholeDownload) {
  const std::string old = randomBytes(3 * kMiB, 8);
  std::string next = old;
  next.replace(kMiB, 256 * 1024, randomBytes(256 * 1024, 9));
  const DeltaObjects d = test::deltaObjectsOf(next);
  const std::string changedPiece = *missing(d, old).begin();

  // An index whose pieces add up to one byte short of the file.
  DeltaObjects shortIndex = d;
  shortIndex.index.pieces.back().size -= 1;
  shortIndex.indexDoc = test::textOf(delta::encodeIndex(shortIndex.index));
  shortIndex.indexSha = hexEncode(sha256(asBytes(shortIndex.indexDoc)));
  // An index of other bytes of the same size: every piece checks, the file does not.
  std::string other = next;
  other.replace(2 * kMiB, 4096, randomBytes(4096, 10));
  const DeltaObjects otherIndex = test::deltaObjectsOf(other);
  std::string flipped = d.stored.at(changedPiece);
  flipped[100] ^= 0x20;
  const std::string bomb = test::textOf(delta::encodePiece(Bytes(64 * kMiB, 0)));

  struct Case {
    const char* name;
    const DeltaObjects* objects;  // what the release's record names
    std::function<void()> spoil;  // after serving the objects
  };
  const Case cases[] = {
      {"index not found", &d, [&] { server.serve("/indexes/" + d.indexSha, test::status(404)); }},
      {"index of the wrong hash", &d,
       [&] {
         std::string doc = d.indexDoc;
         doc[doc.size() / 2] ^= 1;
         server.serve("/indexes/" + d.indexSha, test::ok(doc));
       }},
      {"index sizes do not add up", &shortIndex, [] {}},
      {"index of other bytes", &otherIndex, [] {}},
      {"piece not found", &d, [&] { server.serve("/chunks/" + changedPiece, test::status(404)); }},
      {"piece of the wrong hash", &d, [&] { server.serve("/chunks/" + changedPiece, test::ok(flipped)); }},
      {"zstd bomb", &d, [&] { server.serve("/chunks/" + changedPiece, test::ok(bomb)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root / kGamePath, old);
    d.serve(server);
    const File file = publish(*c.objects, next);
    c.spoil();
    env.clearPauses();
    watchedSource source(*client);
    Result<std::int64_t> n = installWithRetry(root.str(), file, source, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(readFile(root / kGamePath), next);
    EXPECT_EQ(source.wholeFiles, 1);
    EXPECT_TRUE(env.pauses().empty());
    // The pieces were tried first: the index asked for, and where it held, pieces too.
    EXPECT_EQ(source.indexes, 1);
    const bool indexHolds =
        std::string_view(c.name).starts_with("piece") || c.name == std::string("zstd bomb") || c.objects == &otherIndex;
    EXPECT_EQ(!source.asked.empty(), indexHolds);
    // A wrong assembly is not kept; another may be, until the update's clean-up.
    if (c.objects == &otherIndex) {
      EXPECT_FALSE(fs::exists(partial(partialNameOf(file))));
    }
    ASSERT_TRUE(removePartials(root.str(), {}));
    EXPECT_TRUE(strayFiles().empty());
  }
}

// Without an index, without the file on disk or below the size worth pieces, a file costs
// the one request it always did.
TEST_F(DeltaDownloadTest, OneRequestWhenPiecesCannotHelp) {
  const std::string big = randomBytes(2 * kMiB, 11);
  const std::string small = randomBytes(200 * 1024, 12);
  std::string smallOld = small;
  smallOld[1000] ^= 1;
  const DeltaObjects bigObjects = test::deltaObjectsOf(big);
  const DeltaObjects smallObjects = test::deltaObjectsOf(small);
  struct Case {
    const char* name;
    File file;
    std::string content;
    std::optional<std::string> onDisk;
    bool fifo = false;  // a FIFO in its place, never to be waited on
  };
  File plain = bigObjects.fileOf("data/plain.pak", big);
  plain.Chunks.reset();
  // An index past what a survey reads is not asked for: decoded, it would cost twice its size.
  File hugeIndex = bigObjects.fileOf("data/huge.pak", big);
  hugeIndex.Chunks->Size = kMaxSurveyedIndexBytes + 1;
  const Case cases[] = {
      {"an index larger than a survey reads", hugeIndex, big, big.substr(1)},
      {"no index", plain, big, big.substr(1)},
      {"nothing on disk", bigObjects.fileOf("data/new.pak", big), big, std::nullopt},
      {"too small", smallObjects.fileOf("data/small.pak", small), small, smallOld},
      {"a FIFO in its place", bigObjects.fileOf("data/fifo.pak", big), big, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onDisk) writeFile(root / c.file.Path, *c.onDisk);
    if (c.fifo) {
      fs::create_directories(root / "data");
      ASSERT_EQ(::mkfifo((root / c.file.Path).c_str(), 0644), 0);
    }
    bigObjects.serve(server);
    smallObjects.serve(server);
    server.serve(fileURL(c.file.Path), test::ok(c.content));
    const std::size_t before = server.requests().size();
    Result<std::int64_t> n = installWithRetry(root.str(), c.file, *client, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(readFile(root / c.file.Path), c.content);
    EXPECT_EQ(server.requests().size() - before, 1u);
  }
}

// The surveys a plan keeps are bounded by what their indexes cost: past the budget a file is
// not surveyed (its index never asked for) and comes whole.
TEST_F(DeltaDownloadTest, ThePlansSurveysStayWithinTheirBudget) {
  Release release;
  Plan plan;
  std::int64_t indexBytes = 0;
  std::vector<DeltaObjects> objects;
  for (int i = 0; i < 3; ++i) {
    const std::string old = randomBytes(2 * kMiB, 40 + i);
    std::string next = old;
    next.replace(kMiB, 64 * 1024, randomBytes(64 * 1024, 50 + i));
    const std::string rel = "data/file" + std::to_string(i) + ".pak";
    writeFile(root / rel, old);
    objects.push_back(test::deltaObjectsOf(next));
    const File f = publish(objects.back(), next, rel);
    indexBytes = std::max(indexBytes, f.Chunks->Size);
    release.Files.push_back(f);
    plan.Download.push_back(f);
    plan.Bytes += f.Size;
  }
  plan.Total = 3;
  struct Case {
    const char* name;
    std::int64_t budget;
    int surveyed;
  };
  const Case cases[] = {
      {"room for every index", 3 * indexBytes, 3},
      {"room for one", indexBytes + indexBytes / 2, 1},
      {"room for none", indexBytes / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watchedSource source(*client);
    findLocalSources(root.str(), release, nullptr, plan, source, {}, c.budget);
    EXPECT_EQ(source.indexes, c.surveyed);
    int kept = 0;
    for (const localSources& l : plan.Local) kept += l.pieces != nullptr ? 1 : 0;
    EXPECT_EQ(kept, c.surveyed);
    EXPECT_EQ(plan.Reused > 0, c.surveyed > 0);
  }
}

// A file that changed nearly everywhere costs fewer requests whole than in pieces.
TEST_F(DeltaDownloadTest, AMostlyChangedFileComesWhole) {
  const std::string old = randomBytes(2 * kMiB, 18);
  std::string next = old;
  next.replace(256 * 1024, 1536 * 1024, randomBytes(1536 * 1024, 19));
  writeFile(root / kGamePath, old);
  const DeltaObjects d = test::deltaObjectsOf(next);
  const File file = publish(d, next);
  watchedSource source(*client);
  Result<std::int64_t> n = installWithRetry(root.str(), file, source, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / kGamePath), next);
  EXPECT_EQ(source.indexes, 1);
  EXPECT_TRUE(source.asked.empty());
  EXPECT_EQ(source.wholeFiles, 1);
}

// An identical file elsewhere in the folder is copied, and checked as a download would be.
TEST_F(DeltaDownloadTest, AnIdenticalFileIsCopiedNotDownloaded) {
  const std::string bytes = randomBytes(kMiB + 5, 13);
  writeFile(root / "old/name.pak", bytes);
  File file;
  file.Path = "new/name.pak";
  file.Size = static_cast<std::int64_t>(bytes.size());
  file.SHA256 = hexEncode(sha256(asBytes(bytes)));
  server.serve(fileURL(file.Path), test::ok(bytes));
  localSources local;
  local.sameAs = "old/name.pak";
  Result<std::int64_t> n = installWithRetry(root.str(), file, *client, env, {}, local);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "new/name.pak"), bytes);
  EXPECT_EQ(readFile(root / "old/name.pak"), bytes);
  EXPECT_TRUE(server.requests().empty());

  // A copy that turns out wrong costs the download it would have saved, nothing more.
  std::string changed = bytes;
  changed[77] ^= 1;
  writeFile(root / "old/name.pak", changed);
  fs::remove(root / "new/name.pak");
  n = installWithRetry(root.str(), file, *client, env, {}, local);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "new/name.pak"), bytes);
  EXPECT_EQ(server.count(fileURL(file.Path)), 1u);
  EXPECT_TRUE(strayFiles().empty());

  // Nor is a FIFO swapped in since the plan waited on.
  fs::remove(root / "old/name.pak");
  ASSERT_EQ(::mkfifo((root / "old/name.pak").c_str(), 0644), 0);
  fs::remove(root / "new/name.pak");
  n = installWithRetry(root.str(), file, *client, env, {}, local);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root / "new/name.pak"), bytes);
  EXPECT_EQ(server.count(fileURL(file.Path)), 2u);
}

// The update's start keeps the assemblies of files it still downloads; its end clears all.
TEST_F(DeltaDownloadTest, AssembliesLastUntilTheirFileNoLongerWantsThem) {
  const std::string a = randomBytes(300 * 1024, 14), b = randomBytes(300 * 1024, 15);
  const File fa = test::deltaObjectsOf(a).fileOf("data/a.pak", a);
  const File fb = test::deltaObjectsOf(b).fileOf("data/b.pak", b);
  writeFile(partial(partialNameOf(fa)), "half of a");
  writeFile(partial(partialNameOf(fb)), "half of b");
  writeFile(partial("stranger"), "not wanted");
  fs::create_directories(partial("folder"));
  ASSERT_TRUE(removePartials(root.str(), {fa}));
  EXPECT_TRUE(fs::exists(partial(partialNameOf(fa))));
  EXPECT_FALSE(fs::exists(partial(partialNameOf(fb))));
  EXPECT_FALSE(fs::exists(partial("stranger")));
  fs::remove(partial("folder"));
  ASSERT_TRUE(removePartials(root.str(), {}));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(fs::exists(root / ".vylauncher"));
  // Names differ by destination too, so two paths of the same bytes never share one.
  File twin = fa;
  twin.Path = "data/twin.pak";
  EXPECT_NE(partialNameOf(fa), partialNameOf(twin));
}

}  // namespace
}  // namespace vy::core
