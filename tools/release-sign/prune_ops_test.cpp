// prune after killed publishes and as a dry run, in a folder and in a bucket: old temporaries
// and incomplete multipart uploads go, fresh ones and links stay, and --dry-run reports exactly
// what the real run then removes while changing nothing, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_s3.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "linux-test";

// Every entry below root: its kind, its bytes (or link target) and its modification time.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += test::readFile(it->path().string());
    }
    out[rel] = what;
  }
  return out;
}

void makeOld(const std::string& path) {
  const timespec old[2] = {{::time(nullptr) - 7 * 3600, 0}, {::time(nullptr) - 7 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The lines of a prune run with "would remove" and "would abort" as the real run says them.
std::string asDone(std::string text) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"would remove ", "removed "}, {"would abort ", "aborted "}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to);
  }
  const std::string dry = "dry run: nothing was removed\n";
  if (auto at = text.find(dry); at != std::string::npos) text.erase(at, dry.size());
  return text;
}

class PruneOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(savePrivateKey(key_, keyPath_)); }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }

  // Publishes release n (a file that changes each time, one that never does) into out.
  void publish(int n, const std::string& out, const std::vector<std::string>& env = {}) {
    const std::string game = dir_ / ("r" + std::to_string(n));
    test::writeFile(game + "/game.exe", "MZ game");
    test::writeFile(game + "/data/a.bin", "release " + std::to_string(n) + " a");
    const std::string manifest = game + ".json";
    ASSERT_EQ(tool({"manifest", game, "--channel", kChannel, "--version", std::to_string(n), "--launch", "game.exe",
                    "-o", manifest})
                  .status,
              0);
    const test::ToolRun r = tool({"publish", "--key", keyPath_, manifest, game, out}, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  test::TempDir dir_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
};

TEST_F(PruneOps, ADryRunInAFolderChangesNothingAndNamesWhatTheRealRunRemoves) {
  const std::string out = dir_ / "out";
  for (int n = 1; n <= 3; ++n) publish(n, out);
  // What killed publishes left: old ones go, a fresh one (a publish may be running) and a link stay.
  const std::vector<std::string> old = {out + "/objects/.abc.vypub-Q1w2e3", out + "/history/linux-test/4.json.tmp",
                                        out + "/files/linux-test/data/.a.bin.vypub-Zz9Yy8"};
  for (const std::string& p : old) test::writeFile(p, "left by a killed publish");
  const std::string fresh = out + "/chunks/.def.vypub-R4t5y6";
  test::writeFile(fresh, "a publish is writing this");
  const std::string outside = dir_ / "outside.tmp";
  test::writeFile(outside, "not ours");
  const std::string link = out + "/objects/.link.vypub-Aa1Bb2";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  for (const std::string& p : old) makeOld(p);
  makeOld(link);
  makeOld(outside);

  const auto before = snapshot(out);
  const test::ToolRun dry = tool({"prune", out, "--keep", "1", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(snapshot(out), before);
  EXPECT_NE(dry.out.find("would remove history/linux-test/1.json\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would remove 3 temporaries of killed publishes (72 bytes)\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("dry run: nothing was removed\n")) << dry.out;

  const test::ToolRun real = tool({"prune", out, "--keep", "1"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, asDone(dry.out));
  for (const std::string& p : old) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::readFile(outside), "not ours");
  EXPECT_FALSE(fs::exists(out + "/history/linux-test/1.json"));
}

TEST_F(PruneOps, ADryRunInABucketChangesNothingAndTheRealRunAbortsOldUploads) {
  test::FakeS3 store;
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  for (int n = 1; n <= 3; ++n) publish(n, bucket, store.toolEnv());
  // An upload a killed publish started (the store dates it long ago).
  const S3Client client(S3Config{store.endpoint(), "us-east-1", "fake", "fake-secret"}, test::FakeS3::bucket());
  ASSERT_TRUE(client.startMultipart("live/objects/" + std::string(64, 'a'), {}));
  ASSERT_EQ(store.incompleteUploads(), 1u);

  const auto before = store.objects();
  const std::size_t requestsBefore = store.requests().size();
  const test::ToolRun dry = tool({"prune", bucket, "--keep", "1", "--dry-run"}, store.toolEnv());
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(store.objects(), before);
  EXPECT_EQ(store.incompleteUploads(), 1u);
  EXPECT_NE(dry.out.find("would abort 1 incomplete multipart uploads of killed publishes\n"), std::string::npos)
      << dry.out;
  const auto requests = store.requests();
  for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].starts_with("GET ") || requests[i].starts_with("HEAD ")) << requests[i];
  }

  const test::ToolRun real = tool({"prune", bucket, "--keep", "1"}, store.toolEnv());
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, asDone(dry.out));
  EXPECT_EQ(store.incompleteUploads(), 0u);
  EXPECT_FALSE(store.objects().contains("live/history/linux-test/1.json"));
}

TEST_F(PruneOps, ADryRunPublishWritesNothingAndNamesWhatTheRealOneWrites) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  for (const std::string& target : {folder, bucket}) {
    SCOPED_TRACE(target);
    publish(1, target, store.toolEnv());
    const auto tree = snapshot(folder);
    const auto objects = store.objects();
    const std::string game = dir_ / "r2";
    test::writeFile(game + "/game.exe", "MZ game");
    test::writeFile(game + "/data/a.bin", "release 2 a");
    test::writeFile(game + "/data/big.pak", std::string(3 << 20, 'x') + "pieces too");
    ASSERT_EQ(
        tool({"manifest", game, "--channel", kChannel, "--version", "2", "--launch", "game.exe", "-o", game + ".json"})
            .status,
        0);
    const std::vector<std::string> args = {"publish", "--key", keyPath_, game + ".json", game, target};
    std::vector<std::string> dryArgs = args;
    dryArgs.insert(dryArgs.begin() + 1, "--dry-run");
    const test::ToolRun dry = tool(dryArgs, store.toolEnv());
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(snapshot(folder), tree);
    EXPECT_EQ(store.objects(), objects);
    EXPECT_TRUE(dry.out.starts_with("would publish release 2 of channel linux-test: 3 files, 2 new objects\n"))
        << dry.out;
    EXPECT_TRUE(dry.out.ends_with("dry run: nothing was written\n")) << dry.out;

    const test::ToolRun real = tool(args, store.toolEnv());
    ASSERT_EQ(real.status, 0) << real.err;
    std::string said = dry.out;
    said.replace(0, std::string("would publish").size(), "published");
    said.erase(said.find("dry run: nothing was written\n"));
    EXPECT_EQ(real.out, said);
    fs::remove_all(dir_ / "r2");
  }
}

// Ctrl-C at any removal of a folder prune: the tool stops with status 130 and one line, every
// kept release still has what it needs (history went first), and the next prune removes the rest.
TEST_F(PruneOps, ASignalAtAnyRemovalStopsAFolderPruneAndTheNextOneFinishes) {
#ifndef VY_FAULT_POINTS
  GTEST_SKIP() << "needs a build with VY_FAULT_POINTS=ON to signal the tool at a chosen step";
#endif
  const std::string out = dir_ / "out";
  for (int n = 1; n <= 4; ++n) publish(n, out);
  const auto before = test::treeOf(out);

  // The removals of a whole run, counted on a copy, and what it leaves.
  const std::string trial = dir_ / "trial";
  const std::string log = dir_ / "points.log";
  const auto fresh = [&] {
    fs::remove_all(trial);
    fs::copy(out, trial, fs::copy_options::recursive);
    fs::remove(log);
  };
  fresh();
  ASSERT_EQ(tool({"prune", trial, "--keep", "1"}, {"VY_FAULT_LOG=" + log}).status, 0);
  const auto pruned = test::treeOf(trial);
  struct Removal {
    std::size_t step;
    bool history;  // history entries go one at a time, before any object
  };
  std::vector<Removal> removals;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" remove ") == std::string::npos) continue;
      const bool history = line.find("/history/") != std::string::npos;
      if (history || line.find("/objects/") != std::string::npos) removals.push_back({std::stoul(line), history});
    }
  }
  ASSERT_EQ(removals.size(), 6u);  // three history entries and three objects

  for (const auto& [k, history] : removals) {
    SCOPED_TRACE("signal at step " + std::to_string(k));
    fresh();
    const test::ToolRun r = tool({"prune", trial, "--keep", "1"}, {"VY_FAULT_SIGNAL_AT=" + std::to_string(k)});
    // Objects go in parallel: those already under way when the signal came may be all there were.
    if (!history && r.status == 0) {
      EXPECT_EQ(test::treeOf(trial), pruned);
      continue;
    }
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(r.err.starts_with("vy-release-sign: prune interrupted: removed ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Nothing a kept release needs went, and nothing but what a whole run removes.
    const auto after = test::treeOf(trial);
    for (const auto& [path, bytes] : pruned) EXPECT_EQ(after.count(path), 1u) << path;
    for (const auto& [path, bytes] : after) EXPECT_EQ(before.count(path), 1u) << path;
    EXPECT_LT(after.size(), before.size());
    EXPECT_GT(after.size(), pruned.size());

    const test::ToolRun again = tool({"prune", trial, "--keep", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::treeOf(trial), pruned);
  }
}

// history/keys/ holds the chain of key documents that launchers follow from their built-in roots:
// prune neither takes it for a channel (and refuses) nor removes any of it.
TEST_F(PruneOps, TheKeyDocumentsHistoryIsNeitherAChannelNorPruned) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  const std::string document = "{\"document\":\"a key document\",\"signatures\":[]}";
  struct Case {
    std::string target;
    std::function<void(const std::string&)> put;
    std::function<std::optional<std::string>(const std::string&)> read;
  };
  const std::vector<Case> cases = {
      {folder, [&](const std::string& k) { test::writeFile(folder + "/" + k, document); },
       [&](const std::string& k) -> std::optional<std::string> {
         if (!fs::exists(folder + "/" + k)) return std::nullopt;
         return test::readFile(folder + "/" + k);
       }},
      {bucket, [&](const std::string& k) { store.put("live/" + k, document); },
       [&](const std::string& k) -> std::optional<std::string> {
         const auto objects = store.objects();
         const auto it = objects.find("live/" + k);
         if (it == objects.end()) return std::nullopt;
         return it->second;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (int n = 1; n <= 2; ++n) publish(n, c.target, store.toolEnv());
    for (const char* k : {"history/keys/1.json", "history/keys/2.json"}) c.put(k);
    const test::ToolRun r = tool({"prune", c.target, "--keep", "1"}, store.toolEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("removed history/linux-test/1.json\n"), std::string::npos) << r.out;
    for (const char* k : {"history/keys/1.json", "history/keys/2.json"}) EXPECT_EQ(c.read(k), document) << k;
  }
}

}  // namespace
}  // namespace vy::sign
