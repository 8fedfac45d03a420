// The `prune` command through the built tool, on published trees made in the test.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/keys.h"
#include "tests/support/piece_files.h"
#include "tests/support/release_sign_run.h"
#include "tests/support/temp_dir.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

struct GameFile {
  std::string path, bytes;
  [[nodiscard]] std::string hash() const { return core::hexEncode(core::sha256(core::asBytes(bytes))); }
};

const GameFile kExe{"bin/game", "game program v1"};  // in every release
const GameFile kOld{"data/old.pak", "only in release 1"};
const GameFile kMap{"data/map.pak", "map of releases 2 and 3"};
const GameFile kNew{"data/new.pak", "new in release 3"};
const GameFile kMac{"bin/game-mac", "the other channel's program"};
const GameFile kLive{"bin/legacy", "listed by a live release only"};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class PruneCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::newKey();
    publish("linux-x86_64", 1, {kExe, kOld});
    publish("linux-x86_64", 2, {kExe, kMap});
    // Hashes are compared without regard to case, as the release allows either.
    publish("linux-x86_64", 3, {kExe, kMap, kNew}, true);
    publish("macos-arm64", 4, {kMac, kExe});
    publishLiveOnly("legacy", 9, {kLive});
  }

  static std::string releaseJson(const std::string& channel, std::uint64_t seq, const std::vector<GameFile>& files,
                                 bool upperHashes = false) {
    std::string list;
    for (const GameFile& f : files) {
      if (!list.empty()) list += ",";
      list += "{\"path\":\"" + f.path + "\",\"size\":" + std::to_string(f.bytes.size()) + ",\"sha256\":\"" +
              (upperHashes ? upper(f.hash()) : f.hash()) + "\"}";
    }
    return "{\"channel\":\"" + channel + "\",\"sequence\":" + std::to_string(seq) + ",\"files\":[" + list +
           "],\"launch\":{\"exe\":\"" + files.front().path + "\"}}";
  }

  // As a publish leaves it: objects, newest bytes under files/, the history entry, the live release.
  void publish(const std::string& channel, std::uint64_t seq, const std::vector<GameFile>& files,
               bool upperHashes = false) {
    const std::string env = test::signEnvelopeJson(key_, releaseJson(channel, seq, files, upperHashes));
    for (const GameFile& f : files) {
      test::writeFile(out("objects/" + f.hash()), f.bytes);
      test::writeFile(out("files/" + channel + "/" + f.path), f.bytes);
    }
    test::writeFile(out("history/" + channel + "/" + std::to_string(seq) + ".json"), env);
    test::writeFile(out("v1/" + channel + "/release"), env);
  }

  // A channel published before history was kept.
  void publishLiveOnly(const std::string& channel, std::uint64_t seq, const std::vector<GameFile>& files) {
    for (const GameFile& f : files) test::writeFile(out("objects/" + f.hash()), f.bytes);
    test::writeFile(out("v1/" + channel + "/release"), test::signEnvelopeJson(key_, releaseJson(channel, seq, files)));
  }

  [[nodiscard]] std::string out(const std::string& rel = "") const { return dir_ / ("out/" + rel); }
  ToolRun prune(const std::string& keep) { return runTool(dir_, {"prune", dir_ / "out", "--keep", keep}); }

  test::TempDir dir_;
  KeyPair key_;
};

TEST_F(PruneCommand, RemovesWhatOnlyOlderReleasesNeed) {
  const auto before = test::treeOf(out());
  const ToolRun r = prune("2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::size_t oldSize = kOld.bytes.size();
  EXPECT_EQ(r.out, "removed history/linux-x86_64/1.json\nremoved objects/" + kOld.hash() + "\nremoved 1 object (" +
                       std::to_string(oldSize) + " bytes) and 1 history entry; kept 5 objects\n" +
                       "removed 1 files/ entries of paths no kept release lists (" + std::to_string(oldSize) +
                       " bytes)\n");

  auto want = before;
  want.erase("history/linux-x86_64/1.json");
  want.erase("objects/" + kOld.hash());
  want.erase("files/linux-x86_64/data/old.pak");
  EXPECT_EQ(test::treeOf(out()), want);
  // A path only the dropped release listed goes from files/ too; the other channel's stay.
  EXPECT_FALSE(fs::exists(out("files/linux-x86_64/data/old.pak")));
  EXPECT_TRUE(fs::exists(out("files/macos-arm64/bin/game-mac")));

  // Again: nothing more to do.
  const ToolRun again = prune("2");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "removed 0 objects (0 bytes) and 0 history entries; kept 5 objects\n");
  EXPECT_EQ(test::treeOf(out()), want);

  // Keeping one: release 2's entry goes, its objects are still in release 3.
  const ToolRun one = prune("1");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "removed history/linux-x86_64/2.json\nremoved 0 objects (0 bytes) and 1 history entry; kept 5 "
            "objects\n");
}

TEST_F(PruneCommand, KeepsTheLiveReleaseWhenItIsNotAmongTheLastKept) {
  // A live release re-signed from release 1 after 2 and 3 were published.
  fs::copy_file(out("history/linux-x86_64/1.json"), out("v1/linux-x86_64/release"),
                fs::copy_options::overwrite_existing);
  const ToolRun r = prune("1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "removed history/linux-x86_64/2.json\nremoved 0 objects (0 bytes) and 1 history entry; kept 6 "
            "objects\n");
  EXPECT_TRUE(fs::exists(out("history/linux-x86_64/1.json")));
  EXPECT_TRUE(fs::exists(out("objects/" + kOld.hash())));
}

TEST_F(PruneCommand, RefusesAndRemovesNothingWhenAnEntryCannotBeRead) {
  const std::string entry = out("history/linux-x86_64/2.json");
  const std::string badRelease = core::encodeEnvelope({"not base64!", "c2ln", "k"});
  struct Case {
    const char* name;
    std::string path;  // what is put there
    std::string bytes;
    std::string err;  // after "nothing was pruned: "
  } cases[] = {
      {"release not base64", entry, badRelease, entry + ": release is not base64"},
      {"invalid release", entry, test::signEnvelopeJson(key_, "{\"channel\":\"linux-x86_64\",\"sequence\":2}"),
       entry + ": release document is malformed: no launch exe"},
      {"another channel's release", entry, test::signEnvelopeJson(key_, releaseJson("macos-arm64", 2, {kExe})),
       entry + " holds release #2 of channel \"macos-arm64\""},
      {"another sequence", entry, test::signEnvelopeJson(key_, releaseJson("linux-x86_64", 5, {kExe})),
       entry + " holds release #5 of channel \"linux-x86_64\""},
      {"stray file", out("history/linux-x86_64/4.json.bak"), "half",
       out("history/linux-x86_64/4.json.bak") + " is not a history entry (a file named <sequence>.json)"},
      {"file beside the channels", out("history/notes.txt"), "x",
       out("history/notes.txt") + " is not a channel folder"},
      {"live release unreadable", out("v1/legacy/release"), "{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = fs::exists(c.path) ? test::readFile(c.path) : "";
    test::writeFile(c.path, c.bytes);
    const auto before = test::treeOf(out());
    const ToolRun r = prune("1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "vy-release-sign: nothing was pruned: ";
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind(head + c.path + ": parse release envelope: [json.exception.parse_error", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, head + c.err + "\n");
    }
    EXPECT_EQ(test::treeOf(out()), before);
    if (saved.empty()) {
      fs::remove(c.path);
    } else {
      test::writeFile(c.path, saved);
    }
  }
}

TEST_F(PruneCommand, NeverFollowsLinks) {
  // Files outside the tree, named and linked so that following a link would remove them.
  const std::string outside = dir_ / "outside";
  const GameFile victim{"x", "not part of any release"};
  test::writeFile(outside + "/" + victim.hash(), victim.bytes);
  test::writeFile(dir_ / "outside-history/1.json", test::signEnvelopeJson(key_, releaseJson("other", 1, {kExe})));
  fs::create_directory_symlink(outside, out("objects/shelf"));
  fs::create_symlink(outside + "/" + victim.hash(), out("objects/" + victim.hash()));

  const ToolRun r = prune("2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("left alone objects/" + victim.hash() + " (a symbolic link)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left alone objects/shelf (a symbolic link)\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::readFile(outside + "/" + victim.hash()), victim.bytes);
  EXPECT_TRUE(fs::is_symlink(out("objects/" + victim.hash())));

  // Folders that are links: refused before anything is removed.
  struct Case {
    const char* name;
    std::string link, target, err;
  } cases[] = {
      {"objects folder", out("objects"), outside, out("objects") + " is a symbolic link"},
      {"history of a channel", out("history/other"), dir_ / "outside-history",
       out("history/other") + " is not a channel folder"},
      {"live channel", out("v1/other"), dir_ / "outside-history", out("v1/other") + " is a symbolic link"},
      {"pieces folder", out("chunks"), outside, out("chunks") + " is a symbolic link"},
      {"indexes folder", out("indexes"), outside, out("indexes") + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string moved = c.link + ".real";
    if (fs::exists(fs::symlink_status(c.link))) fs::rename(c.link, moved);
    fs::create_directory_symlink(c.target, c.link);
    const auto outsideBefore = test::treeOf(dir_ / "outside");
    const auto before = test::treeOf(out());
    const ToolRun refused = prune("1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vy-release-sign: nothing was pruned: " + c.err + "\n");
    EXPECT_EQ(test::treeOf(out()), before);
    EXPECT_EQ(test::treeOf(dir_ / "outside"), outsideBefore);
    fs::remove(c.link);
    if (fs::exists(fs::symlink_status(moved))) fs::rename(moved, c.link);
  }
}

// A channel whose releases each hold one large file with its piece index, laid out as a
// publish leaves them: the index under indexes/, every piece under chunks/ as it is stored.
class PrunePieces : public PruneCommand {
 protected:
  void SetUp() override {
    PruneCommand::SetUp();
    big_[1] = test::noise(2 << 20, 10);
    big_[2] = big_[1];
    big_[2].replace(1 << 20, 8, "changed!");
    big_[3] = big_[2];
    big_[3].replace(3 << 19, 8, "changed!");
    for (const auto& [seq, bytes] : big_) publishChunked(seq, bytes);
  }

  void publishChunked(std::uint64_t seq, const std::string& bytes) {
    const test::IndexOf index = test::indexOf(bytes);
    const GameFile big{"data/big.pak", bytes};
    const std::string json =
        "{\"channel\":\"delta\",\"sequence\":" + std::to_string(seq) + ",\"files\":[" + "{\"path\":\"" + kExe.path +
        "\",\"size\":" + std::to_string(kExe.bytes.size()) + ",\"sha256\":\"" + kExe.hash() + "\"},{\"path\":\"" +
        big.path + "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + big.hash() +
        "\",\"chunks\":{\"sha256\":\"" + index.sha256 + "\",\"size\":" + std::to_string(index.document.size()) +
        "}}],\"launch\":{\"exe\":\"" + kExe.path + "\"}}";
    const std::string env = test::signEnvelopeJson(key_, json);
    for (const GameFile& f : {kExe, big}) test::writeFile(out("objects/" + f.hash()), f.bytes);
    for (const auto& p : index.pieces) {
      const auto stored = core::delta::encodePiece(core::asBytes(bytes).subspan(p.offset, p.piece.size));
      test::writeFile(out("chunks/" + core::hexEncode(p.piece.sha256)), core::asText(stored));
    }
    test::writeFile(out("indexes/" + index.sha256), index.document);
    test::writeFile(out("history/delta/" + std::to_string(seq) + ".json"), env);
    test::writeFile(out("v1/delta/release"), env);
    index_[seq] = index;
  }

  [[nodiscard]] std::set<std::string> namesIn(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out(folder))) names.insert(e.path().filename().string());
    return names;
  }

  std::map<std::uint64_t, std::string> big_;
  std::map<std::uint64_t, test::IndexOf> index_;
};

TEST_F(PrunePieces, RemovesThePiecesAndIndexesOfReleasesNoLongerKept) {
  test::writeFile(out("chunks/notes.txt"), "not a piece");
  std::set<std::string> all, gone;
  for (const auto& [seq, index] : index_) all.insert(index.names.begin(), index.names.end());
  for (const std::string& n : all) {
    if (!index_[3].names.contains(n)) gone.insert(n);
  }
  ASSERT_FALSE(gone.empty());
  std::int64_t goneBytes = 0;
  for (const std::string& n : gone) goneBytes += static_cast<std::int64_t>(fs::file_size(out("chunks/" + n)));
  for (const std::uint64_t seq : {1, 2}) goneBytes += static_cast<std::int64_t>(index_[seq].document.size());

  const ToolRun r = prune("1");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> dropped = {index_[1].sha256, index_[2].sha256};
  std::sort(dropped.begin(), dropped.end());
  EXPECT_NE(r.out.find("removed indexes/" + dropped[0] + "\nremoved indexes/" + dropped[1] + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("left alone chunks/notes.txt (not named by a SHA-256)\n"), std::string::npos) << r.out;
  const std::string summary = "removed " + std::to_string(gone.size()) + " pieces and 2 indexes (" +
                              std::to_string(goneBytes) + " bytes); kept " + std::to_string(index_[3].names.size()) +
                              " pieces and 1 index\n";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kept every piece"), std::string::npos) << r.out;

  std::set<std::string> want = index_[3].names;
  want.insert("notes.txt");
  EXPECT_EQ(namesIn("chunks"), want);
  EXPECT_EQ(namesIn("indexes"), std::set<std::string>{index_[3].sha256});

  // Again: nothing more to do.
  const ToolRun again = prune("1");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("removed 0 pieces and 0 indexes (0 bytes); kept " +
                                  std::to_string(index_[3].names.size()) + " pieces and 1 index\n"))
      << again.out;
}

// prune cannot know which pieces a kept release needs without its index: then it keeps them all
// (and still removes what it can judge: history, objects, the indexes no kept release names).
TEST_F(PrunePieces, KeepsEveryPieceWhenAnIndexOfAKeptReleaseCannotBeUsed) {
  const std::string kept = out("indexes/" + index_[3].sha256);
  std::string flipped = index_[3].document;
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string why;  // a part of the reason given
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(kept); }, "No such file or directory"},
      {"cut short", [&] { fs::resize_file(kept, index_[3].document.size() / 2); },
       std::to_string(index_[3].document.size() / 2) + " bytes, its release says " +
           std::to_string(index_[3].document.size())},
      {"other bytes", [&] { test::writeFile(kept, flipped); }, "its bytes do not hash to its name"},
      {"a link to a good copy",
       [&] {
         test::writeFile(dir_ / "copy", index_[3].document);
         fs::remove(kept);
         fs::create_symlink(dir_ / "copy", kept);
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    PruneCommand::SetUp();
    for (const auto& [seq, bytes] : big_) publishChunked(seq, bytes);
    const std::set<std::string> pieces = namesIn("chunks");
    c.breakIt();

    const ToolRun r = prune("1");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "kept every piece: indexes/" + index_[3].sha256 + " of a kept release cannot be used: ";
    const auto at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.why, at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed history/delta/1.json\n"), std::string::npos) << r.out;
    EXPECT_EQ(namesIn("chunks"), pieces);
    EXPECT_FALSE(fs::exists(out("indexes/" + index_[1].sha256)));
    EXPECT_FALSE(fs::exists(out("objects/" + GameFile{"", big_[1]}.hash())));
  }
}

TEST_F(PruneCommand, UsageAndHelp) {
  const ToolRun help = runTool(dir_, {"prune", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vy-release-sign prune OUT --keep N\n", 0), 0u);
  const std::vector<std::vector<std::string>> bad = {
      {"prune"},
      {"prune", out()},
      {"prune", out(), "--keep"},
      {"prune", out(), "--keep", "0"},
      {"prune", out(), "--keep", "two"},
      {"prune", out(), "--keep", "-1"},
      {"prune", out(), out(), "--keep", "1"},
  };
  const auto before = test::treeOf(out());
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun r = runTool(dir_, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: vy-release-sign prune OUT --keep N\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::treeOf(out()), before);

  // A folder that holds no release at all is not taken for a tree with nothing to keep.
  test::writeFile(dir_ / "empty/objects/" + kExe.hash(), kExe.bytes);
  const ToolRun empty = runTool(dir_, {"prune", dir_ / "empty", "--keep", "1"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vy-release-sign: nothing was pruned: " + (dir_ / "empty") +
                           " holds no published release (no history/<channel>/ entry and no v1/<channel>/release)\n");
  EXPECT_TRUE(fs::exists(dir_ / "empty/objects/" + kExe.hash()));
}

}  // namespace
}  // namespace vy::sign
