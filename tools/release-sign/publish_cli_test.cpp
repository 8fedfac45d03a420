// The publish and nginx-config subcommands, run as operators run them, on real folders.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "tests/support/keys.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

// Some expectations below spell "linux-test" out, so they have to change along with this.
constexpr const char* kChannel = "linux-test";

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

using test::IndexOf;
using test::indexOf;
using test::noise;
using test::prose;

// Gives 0 when stat() fails, so two missing files would compare as equal; the contents need
// checking next to it.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first line of a tool's error output, with its newline.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// After the failure itself, one line says what the failed publish left and what is live.
void expectFailureSummary(const std::string& err, const std::string& live) {
  const std::string rest = err.substr(firstLine(err).size());
  EXPECT_TRUE(rest.starts_with("vy-release-sign: publish failed: ")) << rest;
  EXPECT_TRUE(rest.ends_with("; " + live + "\n")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
}

// Runs the built program as a separate process on real folders. A test changes game_, writes it
// out with manifestOf(name), then calls publish(name), which expects that manifest and folder to
// exist.
class PublishTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    // Two paths share the bytes "shared", so the four files need only three objects.
    game_ = {{"game.exe", "MZ game"},
             {"data/a.bin", "release one a"},
             {"data/b.bin", "shared"},
             {"data/copy.bin", "shared"}};
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_);
  }

  // Writes game_ into a fresh folder and makes its manifest; returns the manifest's path.
  std::string manifestOf(const std::string& name, std::vector<std::string> extra = {}) {
    const std::string folder = dir_ / name;
    // Writes over what is there and removes nothing, so a name used twice should come with the
    // same paths.
    for (const auto& [path, bytes] : game_) test::writeFile(folder + "/" + path, bytes);
    const std::string out = dir_ / (name + ".json");
    // name also becomes the version, so "r1" and "r2" are different releases even with equal
    // files.
    std::vector<std::string> args = {"manifest", folder,     "--channel", kChannel, "--version",
                                     name,       "--launch", "game.exe",  "-o",     out};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ToolRun r = tool(args);
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  test::ToolRun publish(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--key", keyPath_};
    // Options go before the three positional arguments: manifest, source folder, published folder.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {dir_ / (name + ".json"), dir_ / name, out_});
    return tool(args);
  }

  std::string live() const { return out_ + "/v1/" + kChannel + "/release"; }

  // The live release, verified with the publishing key.
  core::Release liveRelease() const {
    auto env = core::decodeEnvelope(test::readFile(live()));
    EXPECT_TRUE(env);
    auto r = env->Verify(test::keyMap({key_}));
    // The message is built only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : core::Release{};
  }

  // Every file the release names is complete under objects/ and (for the newest bytes) files/.
  void expectServes(const std::map<std::string, std::string>& files) const {
    // The keys only label failures, so callers may pass any short text; the object is found by the
    // hash of the bytes.
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(test::readFile(out_ + "/objects/" + hashOf(bytes)), bytes);
    }
  }

  // Must stay first: the initializers of keyPath_ and out_ use dir_, and members are initialized
  // in the order they are declared.
  test::TempDir dir_;
  KeyPair key_ = test::newKey();
  std::string keyPath_ = dir_ / "op.key";
  std::string out_ = dir_ / "out";
  std::map<std::string, std::string> game_;
};

TEST_F(PublishTool, LaysOutObjectsPathsHistoryAndTheLiveEnvelope) {
  manifestOf("r1");
  const test::ToolRun r = publish("r1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "published release 1 of channel linux-test: 4 files, 3 new objects\n");

  const core::Release release = liveRelease();
  EXPECT_EQ(release.Sequence, 1u);
  EXPECT_EQ(release.Version, "r1");
  ASSERT_EQ(release.Files.size(), 4u);
  // Filled while the files are checked, then compared with the whole tree, so an extra file fails
  // the test as much as a missing one.
  std::map<std::string, std::string> expected;
  for (const core::File& f : release.Files) {
    SCOPED_TRACE(f.Path);
    const std::string& bytes = game_.at(f.Path);
    EXPECT_EQ(f.SHA256, hashOf(bytes));
    const std::string object = out_ + "/objects/" + f.SHA256;
    const std::string byPath = out_ + "/files/" + kChannel + "/" + f.Path;
    EXPECT_EQ(test::readFile(object), bytes);
    EXPECT_EQ(test::readFile(byPath), bytes);
    EXPECT_EQ(inodeOf(byPath), inodeOf(object));  // a hard link, not a second copy
    // Readable by others, so a web server running under another account can serve it.
    EXPECT_EQ(test::fileMode(object), 0644u);
    expected["objects/" + f.SHA256] = bytes;
    expected["files/linux-test/" + f.Path] = bytes;
  }
  const std::string envelope = test::readFile(live());
  EXPECT_EQ(test::readFile(out_ + "/history/linux-test/1.json"), envelope);
  expected["history/linux-test/1.json"] = envelope;
  expected["v1/linux-test/release"] = envelope;

  // Nothing else: no temporaries left behind.
  std::map<std::string, std::string> files;
  // treeOf() marks folders with the word "folder"; they are dropped because expected names files
  // only.
  for (const auto& [path, what] : test::treeOf(out_)) {
    if (what != "folder") files[path] = what;
  }
  EXPECT_EQ(files, expected);
}

TEST_F(PublishTool, RepublishingChangesNothingAndTheNextReleaseFollowsTheLiveOne) {
  manifestOf("r1");
  ASSERT_EQ(publish("r1").status, 0);
  const auto before = test::treeOf(out_);
  // A file replaced through a rename gets another inode, so an equal number shows what equal bytes
  // cannot: the envelope was not written again.
  const ino_t liveInode = inodeOf(live());

  // The two runs reach "unchanged" by different ways: without a sequence the tool first tries 2
  // and falls back to 1 on finding equal content, while an explicit 1 is compared directly.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--sequence", "1"}}) {
    const test::ToolRun again = publish("r1", extra);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "release 1 of channel linux-test is already live; nothing changed\n");
    EXPECT_EQ(test::treeOf(out_), before);
    EXPECT_EQ(inodeOf(live()), liveInode);
  }

  // One changed and one added file make five files and two new objects; the rest are already
  // stored.
  game_["data/a.bin"] = "release two a";
  game_["data/new.bin"] = "new in two";
  manifestOf("r2");
  const test::ToolRun r2 = publish("r2");
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out, "published release 2 of channel linux-test: 5 files, 2 new objects\n");
  EXPECT_EQ(liveRelease().Sequence, 2u);
  EXPECT_EQ(test::readFile(out_ + "/files/linux-test/data/a.bin"), "release two a");
  EXPECT_EQ(test::readFile(out_ + "/history/linux-test/2.json"), test::readFile(live()));
  // Release 1's envelope, taken from the snapshot of the live path, must still be in history after
  // release 2 replaced it there.
  EXPECT_EQ(test::readFile(out_ + "/history/linux-test/1.json"), before.at("v1/linux-test/release"));
  // Release 1's objects stay for clients that are still fetching it.
  expectServes({{"a", "release one a"}, {"b", "shared"}, {"exe", "MZ game"}});
}

// "save" goes from file to folder and "maps/north" from folder to file. Under files/ the old entry
// stands in the way of the new one in both directions, while objects/ has no such clash, being
// named by hash.
TEST_F(PublishTool, APathMayTurnFromAFileIntoAFolderAndBack) {
  game_ = {{"game.exe", "MZ game"}, {"save", "a file in one"}, {"maps/north/hill", "a folder in one"}};
  manifestOf("r1");
  ASSERT_EQ(publish("r1").status, 0);
  // Replaces the whole map; the sources of "r2" go to a folder of their own, so the clash arises
  // only in the published tree.
  game_ = {{"game.exe", "MZ game"}, {"save/slot", "a folder in two"}, {"maps/north", "a file in two"}};
  manifestOf("r2");
  const test::ToolRun r = publish("r2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(liveRelease().Sequence, 2u);
  EXPECT_EQ(test::readFile(out_ + "/files/linux-test/save/slot"), "a folder in two");
  EXPECT_EQ(test::readFile(out_ + "/files/linux-test/maps/north"), "a file in two");
  expectServes({{"1", "a file in one"}, {"2", "a folder in one"}});
}

TEST_F(PublishTool, RefusesASequenceThatIsNotHigherThanThePublishedOne) {
  manifestOf("r1");
  // A first release may start at any number, here 5, which leaves room below it for the lower
  // cases.
  ASSERT_EQ(publish("r1", {"--sequence", "5"}).status, 0);
  const std::string published = test::readFile(live());
  // Without a change in content, sequence 5 would count as the same release published again and
  // succeed.
  game_["data/a.bin"] = "changed";
  // The number can come from the manifest or from the publish command, so a case has separate
  // extra arguments for the two.
  struct Case {
    const char* name;
    std::vector<std::string> manifestExtra, publishExtra;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"equal, from the command line",
       {},
       {"--sequence", "5"},
       "sequence 5 is not higher than the published release's 5"},
      {"lower, from the command line",
       {},
       {"--sequence", "4"},
       "sequence 4 is not higher than the published release's 5"},
      {"lower, from the manifest", {"--sequence", "2"}, {}, "sequence 2 is not higher than the published release's 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifestOf("r2", c.manifestExtra);
    const test::ToolRun r = publish("r2", c.publishExtra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vy-release-sign: publish: " + c.err + "\n");
    EXPECT_EQ(test::readFile(live()), published);
    // No object for the new bytes: the sequence is refused before anything is stored.
    EXPECT_FALSE(fs::exists(out_ + "/objects/" + hashOf("changed")));
  }
  // Made again without a sequence, as the last case left a 2 in it. The tool then picks 5 + 1 = 6.
  manifestOf("r2");
  const test::ToolRun next = publish("r2");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(liveRelease().Sequence, 6u);
}

TEST_F(PublishTool, RefusesFilesThatAreNotTheOnesTheManifestNames) {
  manifestOf("r1");
  test::writeFile(dir_ / "r1/data/a.bin", "edited after the manifest");
  const test::ToolRun r = publish("r1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "vy-release-sign: publish: \"" + (dir_ / "r1/data/a.bin") +
                                  "\" is not the file the manifest names: 25 bytes, sha256 " +
                                  hashOf("edited after the manifest") + "; the manifest says 13 bytes, sha256 " +
                                  hashOf("release one a") + "\n");
  expectFailureSummary(r.err, "no release was live and none is");
  EXPECT_FALSE(fs::exists(live()));
}

// A re-publish does not read again what an earlier one checked and what has not changed since;
// bytes changed under the same size and modification time are still found.
TEST_F(PublishTool, AFileCheckedBeforeIsReadAgainOnceItsBytesChangeWhateverItsTimesSay) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache"));
  const auto publishWith = [&](const std::string& manifest) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, {"publish", "--key", keyPath_, manifest, dir_ / "r1", out_}, dir_,
                            env);
  };
  const auto withVersion = [&](const std::string& version) {
    auto m = nlohmann::json::parse(test::readFile(dir_ / "r1.json"));
    m["version"] = version;
    const std::string path = dir_ / (version + ".json");
    test::writeFile(path, m.dump());
    return path;
  };
  manifestOf("r1");
  // Only files whose times lie a while before their reading are vouched for.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const test::ToolRun first = publishWith(dir_ / "r1.json");
  ASSERT_EQ(first.status, 0) << first.err;
  std::set<std::string> cached;
  for (const auto& entry : fs::directory_iterator(dir_ / "cache/vy-release-sign")) {
    const auto doc = nlohmann::json::parse(test::readFile(entry.path()));
    for (const auto& [path, e] : doc.at("files").items()) cached.insert(path);
  }
  EXPECT_EQ(cached, (std::set<std::string>{"game.exe", "data/a.bin", "data/b.bin", "data/copy.bin"}));
  const test::ToolRun again = publishWith(withVersion("r1-again"));
  EXPECT_EQ(again.status, 0) << again.err;

  const std::string a = dir_ / "r1/data/a.bin";
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  test::writeFile(a, "release one A");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  const std::string liveBefore = test::readFile(live());
  const test::ToolRun r = publishWith(withVersion("stale"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "vy-release-sign: publish: \"" + a +
                                  "\" is not the file the manifest names: 13 bytes, sha256 " + hashOf("release one A") +
                                  "; the manifest says 13 bytes, sha256 " + hashOf("release one a") + "\n");
  EXPECT_EQ(test::readFile(live()), liveBefore);
}

TEST_F(PublishTool, RefusesToReplaceAReleaseThatAnotherKeySigned) {
  manifestOf("r1");
  ASSERT_EQ(publish("r1").status, 0);
  const KeyPair other = test::newKey();
  const std::string otherPath = dir_ / "other.key";
  ASSERT_TRUE(savePrivateKey(other, otherPath));
  const std::string published = test::readFile(live());
  // Calls tool() directly because publish() passes the fixture's key. Sequence 9 is high enough,
  // so the key is the only ground for refusal.
  const test::ToolRun r = tool({"publish", "--key", otherPath, "--sequence", "9", dir_ / "r1.json", dir_ / "r1", out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vy-release-sign: publish: the published release " + live() +
                " does not verify with this key: release signed by a key this launcher does not trust (key_id \"" +
                key_.keyID() + "\")\n");
  EXPECT_EQ(test::readFile(live()), published);
}

// A publish that cannot finish its last step: a non-empty folder stands where the live
// envelope's temporary must go, so the final write fails the way a crash just before the
// rename would leave things. Everything else of release 2 is in place by then, which shows
// the order of the writes; release 1 stays live and complete.
TEST_F(PublishTool, AnInterruptedPublishLeavesTheOldReleaseLive) {
  manifestOf("r1");
  ASSERT_EQ(publish("r1").status, 0);
  const std::string published = test::readFile(live());
  // Kept aside because game_ is changed next, and release 1's objects are checked by their old
  // bytes.
  const auto r1Files = game_;

  // Writing a file below the name of the temporary turns that name into a folder that is not
  // empty.
  test::writeFile(live() + ".tmp/blocker", "x");
  game_["data/a.bin"] = "release two a";
  manifestOf("r2");
  const test::ToolRun r = publish("r2");
  EXPECT_EQ(r.status, 1);
  // Checked in pieces, since the reason in between is left open here.
  EXPECT_NE(r.err.find("vy-release-sign: publish: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(live() + ".tmp"), std::string::npos) << r.err;
  EXPECT_EQ(test::readFile(live()), published);
  EXPECT_EQ(liveRelease().Sequence, 1u);
  for (const auto& [path, bytes] : r1Files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(test::readFile(out_ + "/objects/" + hashOf(bytes)), bytes);
  }
  EXPECT_EQ(test::readFile(out_ + "/objects/" + hashOf("release two a")), "release two a");
  EXPECT_TRUE(fs::exists(out_ + "/history/linux-test/2.json"));

  fs::remove_all(live() + ".tmp");
  // Release 1 is still live, so the retry takes number 2 again and writes over the history entry.
  // The objects from the first attempt are found in place, hence 0 new.
  const test::ToolRun retry = publish("r2");
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(retry.out, "published release 2 of channel linux-test: 4 files, 0 new objects\n");
  EXPECT_EQ(liveRelease().Sequence, 2u);
}

// A file of at least the threshold is published as pieces beside its object: every piece once
// (also when two paths share the bytes), stored raw when zstd cannot make it shorter and as one
// zstd frame when it can, and the index after them. A small change then costs a few pieces.
TEST_F(PublishTool, StoresEachPieceOnceAndAfterASmallChangeOnlyTheNewOnes) {
  const std::string big = prose(1 << 20) + noise(2 << 20, 1);
  game_["data/big.pak"] = big;
  game_["data/big-copy.pak"] = big;
  manifestOf("r1");
  const IndexOf one = indexOf(big);
  const auto storedBytes = [&](const std::set<std::string>& names) {
    std::int64_t sum = 0;
    for (const std::string& n : names) sum += static_cast<std::int64_t>(fs::file_size(out_ + "/chunks/" + n));
    return sum;
  };
  const test::ToolRun r1 = publish("r1");
  ASSERT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r1.out, "published release 1 of channel linux-test: 6 files, 4 new objects\npieces: " +
                        std::to_string(one.names.size()) + " new of " + std::to_string(one.names.size()) + " (" +
                        std::to_string(storedBytes(one.names)) + " bytes stored), 1 new of 1 indexes\n");

  // The signed release names the index, the index is the module's own, each piece decodes to
  // its bytes of the file under the stored-size rule.
  for (const core::File& f : liveRelease().Files) {
    SCOPED_TRACE(f.Path);
    if (f.Path.starts_with("data/big")) {
      ASSERT_TRUE(f.Chunks);
      EXPECT_EQ(f.Chunks->SHA256, one.sha256);
      EXPECT_EQ(f.Chunks->Size, static_cast<std::int64_t>(one.document.size()));
    } else {
      EXPECT_FALSE(f.Chunks);
    }
  }
  EXPECT_EQ(test::readFile(out_ + "/indexes/" + one.sha256), one.document);
  EXPECT_EQ(test::fileMode(out_ + "/indexes/" + one.sha256), 0644u);
  std::size_t compressed = 0, raw = 0;
  for (const core::delta::FoundPiece& p : one.pieces) {
    const std::string name = core::hexEncode(p.piece.sha256);
    SCOPED_TRACE(p.offset);
    const std::string stored = test::readFile(out_ + "/chunks/" + name);
    const std::string_view bytes = std::string_view(big).substr(p.offset, p.piece.size);
    auto decoded = core::delta::decodePiece(core::asBytes(stored), p.piece);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(core::asText(*decoded), bytes);
    if (p.offset + p.piece.size <= (1u << 20)) {
      EXPECT_LT(stored.size(), p.piece.size);  // the prose compresses
      ++compressed;
    } else if (p.offset >= (1u << 20)) {
      EXPECT_EQ(stored, bytes);  // noise is stored as it is
      ++raw;
    }
  }
  EXPECT_GT(compressed, 0u);
  EXPECT_GT(raw, 0u);
  std::set<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(out_ + "/chunks")) onDisk.insert(e.path().filename().string());
  EXPECT_EQ(onDisk, one.names);  // nothing else, no temporaries

  // 100 bytes change in the middle of one path; the copy keeps release 1's bytes.
  std::string changed = big;
  for (std::size_t i = 0; i < 100; ++i) changed[(2 << 20) + i] = static_cast<char>(~changed[(2 << 20) + i]);
  game_["data/big.pak"] = changed;
  manifestOf("r2");
  const IndexOf two = indexOf(changed);
  std::set<std::string> fresh, all = one.names;
  for (const std::string& n : two.names) {
    if (!one.names.contains(n)) fresh.insert(n);
    all.insert(n);
  }
  ASSERT_GE(fresh.size(), 1u);
  EXPECT_LE(fresh.size(), 3u);  // content-defined: the change moves no boundary far from it
  // A dry run counts what the publish then does, the new index cut from the file since none
  // is stored yet, and writes nothing.
  const auto treeBefore = test::treeOf(out_);
  const test::ToolRun dry = publish("r2", {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(test::treeOf(out_), treeBefore);
  const test::ToolRun r2 = publish("r2");
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out, "published release 2 of channel linux-test: 6 files, 1 new objects\npieces: " +
                        std::to_string(fresh.size()) + " new of " + std::to_string(all.size()) + " (" +
                        std::to_string(storedBytes(fresh)) + " bytes stored), 1 new of 2 indexes\n");
  EXPECT_EQ(test::readFile(out_ + "/indexes/" + two.sha256), two.document);
  EXPECT_EQ(dry.out,
            "would publish" + r2.out.substr(std::string_view("published").size()) + "dry run: nothing was written\n");

  // The same release again writes nothing at all.
  const auto before = test::treeOf(out_);
  const auto mtime = fs::last_write_time(out_ + "/chunks");
  const test::ToolRun again = publish("r2");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "release 2 of channel linux-test is already live; nothing changed\n");
  EXPECT_EQ(test::treeOf(out_), before);
  EXPECT_EQ(fs::last_write_time(out_ + "/chunks"), mtime);

  // A next release with the same large files stores no piece and no index.
  game_["data/b.bin"] = "changed in three";
  manifestOf("r3");
  const test::ToolRun r3 = publish("r3");
  ASSERT_EQ(r3.status, 0) << r3.err;
  EXPECT_EQ(r3.out, "published release 3 of channel linux-test: 6 files, 1 new objects\npieces: 0 new of " +
                        std::to_string(all.size()) + " (0 bytes stored), 0 new of 2 indexes\n");
}

// Pieces and indexes go before any path or envelope: when the index cannot be written, the
// release does not go live, and the next publish writes only what is missing.
TEST_F(PublishTool, NoReleaseGoesLiveBeforeItsPiecesAndIndexes) {
  game_["data/big.pak"] = noise(3 << 20, 2);
  manifestOf("r1");
  const IndexOf index = indexOf(game_.at("data/big.pak"));
  // A folder that is not empty where the index must go: its rename fails.
  test::writeFile(out_ + "/indexes/" + index.sha256 + "/blocker", "x");
  const test::ToolRun r = publish("r1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vy-release-sign: publish: rename "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(out_ + "/files"));
  EXPECT_FALSE(fs::exists(out_ + "/history"));
  // Every piece is in place under its name, and no temporary is left behind.
  std::set<std::string> pieces, indexes;
  for (const auto& e : fs::directory_iterator(out_ + "/chunks")) pieces.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(out_ + "/indexes")) indexes.insert(e.path().filename().string());
  EXPECT_EQ(pieces, index.names);
  EXPECT_EQ(indexes, std::set<std::string>{index.sha256});

  fs::remove_all(out_ + "/indexes/" + index.sha256);
  const test::ToolRun retry = publish("r1");
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(retry.out, "published release 1 of channel linux-test: 5 files, 0 new objects\npieces: 0 new of " +
                           std::to_string(index.names.size()) + " (0 bytes stored), 1 new of 1 indexes\n");
  EXPECT_EQ(test::readFile(out_ + "/indexes/" + index.sha256), index.document);
}

// The index is part of the signed release: a manifest whose index is not what the file gives
// (edited, or made by a tool that chunks differently) is refused before anything goes live.
TEST_F(PublishTool, RefusesAManifestWhoseIndexIsNotTheFiles) {
  game_["data/big.pak"] = noise(2 << 20, 3);
  const std::string manifest = manifestOf("r1");
  const IndexOf index = indexOf(game_.at("data/big.pak"));
  std::string text = test::readFile(manifest);
  const std::string other = hashOf("another index");
  ASSERT_NE(text.find(index.sha256), std::string::npos);
  text.replace(text.find(index.sha256), 64, other);
  test::writeFile(manifest, text);
  const test::ToolRun r = publish("r1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err),
            "vy-release-sign: publish: \"" + (dir_ / "r1/data/big.pak") +
                "\" does not give the piece index the manifest names: index sha256 " + index.sha256 + ", " +
                std::to_string(index.document.size()) + " bytes; the manifest says sha256 " + other + ", " +
                std::to_string(index.document.size()) +
                " bytes (the file changed, or another version of vy-release-sign made the manifest: make it "
                "again)\n");
  expectFailureSummary(r.err, "no release was live and none is");
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(out_ + "/indexes"));
}

TEST_F(PublishTool, NginxConfigNamesTheFolderAndRefusesTextsNginxWouldSplit) {
  const test::ToolRun r = tool({"nginx-config", out_ + "/", "--listen", "127.0.0.1:8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  listen 127.0.0.1:8080;\n  root " + out_ + ";\n"), std::string::npos) << r.out;
  EXPECT_NE(tool({"nginx-config", out_}).out.find("  listen 80;\n"), std::string::npos);
  // Pieces and indexes by digest only, immutable like objects (publish_serve_e2e_test serves them).
  for (const std::string folder : {"chunks", "indexes"}) {
    SCOPED_TRACE(folder);
    const auto at = r.out.find("  location ^~ /" + folder + "/ {\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string block = r.out.substr(at, r.out.find("\n  }\n", at) - at);
    EXPECT_NE(block.find("if ($uri !~ \"^/" + folder + "/[0-9a-f]{64}$\") {\n      return 404;"), std::string::npos)
        << block;
    EXPECT_NE(block.find("add_header Cache-Control \"public, max-age=31536000, immutable\";"), std::string::npos)
        << block;
    EXPECT_EQ(block.find("gzip"), std::string::npos) << block;
  }

  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{"nginx-config", out_, "--listen", "80; include /etc/passwd"},
       "listen address \"80; include /etc/passwd\" is not one plain value"},
      {{"nginx-config", dir_ / "a$b"},
       "published folder \"" + (dir_ / "a$b") +
           "\" must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"},
      {{"nginx-config"}, "nginx-config takes one folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const test::ToolRun bad = tool(c.args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("vy-release-sign: " + c.problem + "\nusage: vy-release-sign nginx-config OUT", 0), 0u)
        << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

// The HTTPS block is the plain one with the listen line for TLS and HTTP/2 and the TLS settings
// after it, for the folder and for the caching front alike; nginx itself accepts both.
TEST_F(PublishTool, NginxConfigWithTlsServesTheSameLocationsOverHttp2) {
  const test::TestCA ca;
  const test::TlsIdentity id = ca.issueServer("Brimwal Realm");
  const std::string cert = dir_ / "tls/fullchain.pem", key = dir_ / "tls/key.pem";
  test::writeFile(cert, id.certPem + ca.pem());
  test::writeFile(key, id.keyPem);
  const std::string listen = "127.0.0.1:8443";
  const std::vector<std::vector<std::string>> forms = {
      {"nginx-config", out_, "--listen", listen},
      {"nginx-config", "--upstream", "http://127.0.0.1:9/tree", "--cache", dir_ / "cache", "--listen", listen},
  };
  for (const auto& plainArgs : forms) {
    SCOPED_TRACE(plainArgs[1]);
    const test::ToolRun plain = tool(plainArgs);
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> tlsArgs = plainArgs;
    tlsArgs.insert(tlsArgs.end(), {"--tls-cert", cert, "--tls-key", key});
    const test::ToolRun tls = tool(tlsArgs);
    ASSERT_EQ(tls.status, 0) << tls.err;

    const std::string head = "  listen " + listen + " ssl http2;\n  ssl_certificate " + cert +
                             ";\n  ssl_certificate_key " + key + ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n";
    EXPECT_NE(tls.out.find(head), std::string::npos) << tls.out;
    EXPECT_NE(tls.out.find("\n  ssl_session_tickets off;\n"), std::string::npos) << tls.out;
    // Without the TLS lines and with the plain listen line, exactly the plain block.
    std::istringstream lines(tls.out);
    std::string stripped;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("  ssl_") || line == "  keepalive_requests 100000;") continue;
      stripped += (line == "  listen " + listen + " ssl http2;" ? "  listen " + listen + ";" : line) + "\n";
    }
    EXPECT_EQ(stripped, plain.out);

    // nginx reads the block and loads the certificate and key.
    const std::string conf = dir_ / "nginx-t/nginx.conf";
    test::writeFile(
        conf, "pid " + (dir_ / "nginx-t/nginx.pid") + ";\nerror_log stderr;\nevents { }\nhttp {\n" + tls.out + "}\n");
    const test::ToolRun check = test::runProgram(
        "/usr/sbin/nginx", {"-t", "-q", "-p", dir_ / "nginx-t", "-c", conf, "-e", dir_ / "nginx-t/error.log"}, dir_);
    EXPECT_EQ(check.status, 0) << check.err;
  }

  // Without --listen, HTTPS listens on 443; relative files are made absolute, as nginx needs.
  const test::ToolRun byDefault = tool({"nginx-config", out_, "--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_EQ(byDefault.status, 0) << byDefault.err;
  const std::string here = fs::current_path().string();
  EXPECT_NE(byDefault.out.find("  listen 443 ssl http2;\n  ssl_certificate " + here +
                               "/c.pem;\n  ssl_certificate_key " + here + "/k.pem;\n"),
            std::string::npos)
      << byDefault.out;

  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{"nginx-config", out_, "--tls-cert", cert}, "--tls-cert and --tls-key go together"},
      {{"nginx-config", "--upstream", "http://a/b", "--tls-key", key}, "--tls-cert and --tls-key go together"},
      {{"nginx-config", out_, "--tls-cert", dir_ / "my cert.pem", "--tls-key", key},
       "TLS certificate \"" + (dir_ / "my cert.pem") +
           "\" must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"},
      {{"nginx-config", out_, "--tls-cert", cert, "--tls-key", dir_ / "k;ey"},
       "TLS certificate key \"" + (dir_ / "k;ey") +
           "\" must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const test::ToolRun bad = tool(c.args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("vy-release-sign: " + c.problem + "\nusage: vy-release-sign nginx-config OUT", 0), 0u)
        << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

}  // namespace
}  // namespace vy::sign
