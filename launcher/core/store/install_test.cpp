/*
 * Installs single files into temporary folders from an in-memory source and checks contents,
 * modes, error texts, retries and leftover temporaries. The source can fail its first calls, or
 * run a hook halfway through a body so that a test changes the tree while a transfer is in flight.
 * Tests call installFile, or installWithRetry where attempts and pauses are counted; the last two
 * take download, flush and commit one at a time to look at the disk between the steps.
 */
#include "launcher/core/store/install.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/running_executable.h"
#include "tests/support/fake_environment.h"
#include "tests/support/file_record.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using vy::test::fileMode;
using vy::test::readFile;
using vy::test::TempDir;
using vy::test::treeOf;
using vy::test::writeFile;

File recordOf(std::string path, std::string_view content, bool executable = false) {
  return test::fileRecord(std::move(path), content, false, executable);
}

// Letters that repeat every 26 bytes, shifted by one every 251: s[0] and s[26] are both 'a', but
// s[260] is 'b' because 260 / 251 adds 1. A piece written at the wrong place is thus likely to
// show in the comparison.
std::string bodyOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Serves bodies from memory in pieces; only the bytes matter here. A hook runs halfway
// through each transfer so tests can look at the folder while a download is in flight.
class MemoryFetcher final : public fetcher {
 public:
  // Sends whatever body the test stored for the path and ignores size apart from recording it, so
  // a test can serve a body that contradicts its record. An empty body makes no write and still
  // succeeds. A path without a stored body throws from at().
  Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override {
    // Counted before the failure check, so the first call is number 1 and failFirst = 3 fails
    // calls 1, 2 and 3. Refused calls are recorded in requests too.
    ++calls;
    requests.push_back({std::string(path), std::string(sha256), size});
    if (failWith && calls <= failFirst) return fail(*failWith);
    const std::string& body = bodies.at(std::string(path));
    for (std::size_t off = 0; off < body.size(); off += piece) {
      // With 40,000 bytes in pieces of 5000 the hook runs at offset 20,000, after four pieces were
      // written. A body of 2 to 5000 bytes has offset 0 only and never reaches the hook, so tests
      // that need it use longer bodies.
      if (off >= body.size() / 2 && midway) {
        midway();
        // Cleared after the call, not during it, since the assignment destroys the closure. The
        // hook therefore runs for one transfer and not again on a retry.
        midway = nullptr;
      }
      const std::string_view chunk = std::string_view(body).substr(off, piece);
      // An error from the receiving side ends the transfer and is passed on as the fetch's own
      // result.
      if (Status s = out.write(asBytes(chunk)); !s) return s;
    }
    return {};
  }
  void distrust(std::string_view sha256) override { distrusted.emplace_back(sha256); }

  struct Request {
    std::string path, sha256;
    std::int64_t size;
  };
  std::map<std::string, std::string> bodies;
  std::size_t piece = 5000;
  // Takes effect only together with failFirst; with failFirst at 0 no call fails.
  std::optional<Error> failWith;
  int failFirst = 0;  // calls that fail with failWith
  std::function<void()> midway;
  int calls = 0;
  std::vector<Request> requests;
  std::vector<std::string> distrusted;  // in order
};

// Gives full paths so that tests can read a temporary or compare its folder. The iterator does not
// descend into directory links by default, so folders outside the root reached by a link are not
// searched.
std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".vydl-", 0) == 0) found.push_back(e.path().string());
  }
  return found;
}

// Records the pauses instead of sleeping (the environment double).
class InstallTest : public ::testing::Test {
 protected:
  void runningExecutableIs(const std::string& path) { env.setExecutable(path); }
  std::string root() const { return root_.str(); }

  TempDir root_;
  MemoryFetcher source;
  test::FakeEnvironment env;
};

TEST_F(InstallTest, InstallsIntoMissingFolderChainsWithExactPermissions) {
  // A mask this strict would cut 0644 down to 0600 if the mode came from creating the file, so the
  // exact modes below show that it is set explicitly. The mask belongs to the whole process and is
  // put back after the loop.
  const mode_t oldMask = ::umask(077);
  struct Case {
    const char* path;
    bool executable;
    unsigned mode;
  };
  const Case cases[] = {
      {"data/maps/deep/er/a.map", false, 0644},
      {"bin\\game.exe", true, 0755},
      {"top.txt", false, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Not a multiple of the 5000-byte piece: the last write carries 3457 bytes.
    const std::string body = bodyOf(123'457);
    source.bodies[c.path] = body;
    const File file = recordOf(c.path, body, c.executable);
    Result<std::int64_t> n = installWithRetry(root(), file, source, env);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, file.Size);
    const std::string dest = filePath(root(), c.path);
    EXPECT_EQ(readFile(dest), body);
    EXPECT_EQ(fileMode(dest), c.mode);
  }
  ::umask(oldMask);
  // Folders take 0755 with the process's mask applied.
  EXPECT_EQ(fileMode(root_ / "data/maps"), 0700u);
  // The source is asked with the path exactly as the release spells it, backslash included; only
  // the local destination is converted.
  EXPECT_EQ(source.requests[1].path, "bin\\game.exe");
  // The record's path plays no part in its digest, so any name gives the expected hash of the same
  // content.
  EXPECT_EQ(source.requests[1].sha256, recordOf("x", source.bodies["bin\\game.exe"]).SHA256);
  EXPECT_EQ(source.requests[1].size, 123'457);
  EXPECT_TRUE(env.pauses().empty());
  EXPECT_TRUE(leftovers(root_.path()).empty());
}

TEST_F(InstallTest, TemporaryFileIsOwnerOnlyBesideTheDestinationWhileDownloading) {
  const std::string body = bodyOf(40'000);
  source.bodies["data/a.bin"] = body;
  writeFile(root_ / "data/a.bin", "old");
  std::vector<std::string> during;
  unsigned tempMode = 0;
  // Runs after 20,000 of the 40,000 bytes, when the temporary exists but the destination must
  // still hold the old content.
  source.midway = [&] {
    during = leftovers(root_.path());
    if (!during.empty()) tempMode = fileMode(during.front());
    EXPECT_EQ(readFile(root_ / "data/a.bin"), "old");
  };
  ASSERT_TRUE(installFile(root(), recordOf("data/a.bin", body), source, env));
  ASSERT_EQ(during.size(), 1u);
  // Being in the destination's own folder keeps the final rename within one file system.
  EXPECT_EQ(std::filesystem::path(during[0]).parent_path(), root_.path() / "data");
  // The final 0644 must not be visible yet: the partial file is readable by its owner alone.
  EXPECT_EQ(tempMode, 0600u);
  EXPECT_EQ(readFile(root_ / "data/a.bin"), body);
}

TEST_F(InstallTest, WrongBodiesFailThreeTimesAndLeaveTheDestinationAlone) {
  const std::string body = bodyOf(10'000);
  const File file = recordOf("data/sound.ogg", body);
  std::string wrongContent = body;
  // Changes one bit and leaves the length at 10,000, which gets the body past the size check and
  // on to the hash.
  wrongContent[5000] ^= 1;
  const std::string got = hexEncode(sha256(asBytes(wrongContent)));
  struct Case {
    const char* name;
    std::string served;
    std::string error;
  };
  // The first three differ in length, and their error must name the byte counts even though their
  // hashes differ as well. Only the last, of the right length, may report a hash mismatch.
  const Case cases[] = {
      {"one byte short", body.substr(0, body.size() - 1), "data/sound.ogg: got 9999 bytes, release says 10000"},
      {"one byte long", body + "x", "data/sound.ogg: got 10001 bytes, release says 10000"},
      {"empty", "", "data/sound.ogg: got 0 bytes, release says 10000"},
      {"wrong content", wrongContent,
       "data/sound.ogg: hash mismatch (got " + got.substr(0, 12) + ", want " + file.SHA256.substr(0, 12) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root_ / "data/sound.ogg", "previous version");
    source.bodies[file.Path] = c.served;
    // The source and environment are shared by the cases, so their counters start again for each
    // one.
    source.calls = 0;
    source.distrusted.clear();
    env.clearPauses();
    Result<std::int64_t> n = installWithRetry(root(), file, source, env);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
    EXPECT_EQ(source.calls, 3);
    // Each wrong body sends the next attempt past the caches.
    EXPECT_EQ(source.distrusted, std::vector<std::string>(3, file.SHA256));
    EXPECT_EQ(env.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    EXPECT_EQ(readFile(root_ / "data/sound.ogg"), "previous version");
    EXPECT_TRUE(leftovers(root_.path()).empty());
  }
}

TEST_F(InstallTest, UpperCaseReleaseDigestIsAHashMismatch) {
  const std::string body = "content";
  File file = recordOf("a.bin", body);
  const std::string lower = file.SHA256;
  // The cast matters because toupper is undefined for negative char values. The digest still
  // denotes the same bytes, but the comparison is by exact text, so lower-case output does not
  // match it.
  for (char& c : file.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  source.bodies["a.bin"] = body;
  Result<std::int64_t> n = installFile(root(), file, source, env);
  ASSERT_FALSE(n);
  // The two prefixes differ in letter case alone, which makes this cause visible in the message.
  EXPECT_EQ(n.error().text(),
            "a.bin: hash mismatch (got " + lower.substr(0, 12) + ", want " + file.SHA256.substr(0, 12) + ")");
  EXPECT_FALSE(std::filesystem::exists(root_ / "a.bin"));
}

TEST_F(InstallTest, FetchErrorsKeepTheirIdentityAndAreRetried) {
  const Error cause = newKind("HTTP 503");
  source.failWith = cause;
  // As many failures as there are attempts, so the stored body is never served.
  source.failFirst = 3;
  source.bodies["x.bin"] = "abc";
  Result<std::int64_t> n = installWithRetry(root(), recordOf("x.bin", "abc"), source, env);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "download x.bin: HTTP 503");
  // Adding the "download x.bin" context must keep the cause recognizable, since callers test for
  // it with is() and not by text.
  EXPECT_TRUE(is(n.error(), cause));
  EXPECT_EQ(source.calls, 3);
  EXPECT_TRUE(leftovers(root_.path()).empty());

  // A failure that clears up: the second attempt succeeds after one pause.
  source.calls = 0;
  // With calls back at 0 the first attempt fails (1 <= 1) and the second is served (2 > 1).
  source.failFirst = 1;
  env.clearPauses();
  n = installWithRetry(root(), recordOf("x.bin", "abc"), source, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(source.calls, 2);
  EXPECT_EQ(env.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  // A failed request says nothing about the bytes; neither does a right body.
  EXPECT_TRUE(source.distrusted.empty());
}

TEST_F(InstallTest, FolderCannotBeMade) {
  writeFile(root_ / "data", "a file where a folder belongs");
  source.bodies["data/a.bin"] = "abc";
  Result<std::int64_t> n = installFile(root(), recordOf("data/a.bin", "abc"), source, env);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "make dir for data/a.bin: mkdir " + (root_ / "data") + ": Not a directory");
  // The system error number survives the added context, so callers need not parse the text.
  EXPECT_EQ(n.error().sysErrno(), ENOTDIR);
  // The folder is prepared before the request, so a folder that cannot be made costs no download.
  EXPECT_EQ(source.calls, 0);
}

TEST_F(InstallTest, SettingsDefaultsLandUnderTheLauncherFolder) {
  // The player's own settings, which an installation must not overwrite with the release's
  // defaults.
  writeFile(root_ / "config.ini", "player=own\n");
  const std::string defaults = "[video]\nwidth=1024\n";
  // Mixed case on purpose: the settings file is recognized whatever the spelling of its letters.
  source.bodies["Config.INI"] = defaults;
  ASSERT_TRUE(installFile(root(), recordOf("Config.INI", defaults), source, env));
  EXPECT_EQ(readFile(root_ / std::string(kSettingsDefaultsName)), defaults);
  EXPECT_EQ(readFile(root_ / "config.ini"), "player=own\n");
  // Only the destination is redirected; the request keeps the release's path.
  EXPECT_EQ(source.requests.at(0).path, "Config.INI");
}

TEST_F(InstallTest, RunningExecutableIsSetAsideReplacingAnOlderSetAside) {
  const std::string dest = root_ / "BrimwalLauncher";
  writeFile(dest, "running launcher");
  writeFile(dest + ".old", "launcher of an earlier update");
  // The running executable as the platform may report it: other letter case.
  std::string reported = dest;
  // Gives "BrimwalLauncheR". Were the paths compared exactly, the installer would not recognize
  // the running file and would replace it without setting it aside.
  reported.back() = 'R';
  runningExecutableIs(reported);
  const std::string body = "new launcher";
  source.bodies["BrimwalLauncher"] = body;
  ASSERT_TRUE(installFile(root(), recordOf("BrimwalLauncher", body, true), source, env));
  EXPECT_EQ(readFile(dest), body);
  EXPECT_EQ(fileMode(dest), 0755u);
  // The set-aside name holds one generation: the copy from the earlier update is overwritten by
  // the launcher that was just running.
  EXPECT_EQ(readFile(dest + ".old"), "running launcher");

  // Any other file is replaced in place, with no set-aside.
  writeFile(root_ / "game.exe", "old game");
  source.bodies["game.exe"] = "new game";
  ASSERT_TRUE(installFile(root(), recordOf("game.exe", "new game", true), source, env));
  EXPECT_FALSE(std::filesystem::exists(root_ / "game.exe.old"));
}

// Reports the running executable like the double, but runs a hook when the installer asks
// for it: the moment after the download was checked and before anything is set aside.
class HookedEnvironment final : public Environment {
 public:
  // Keeps a reference to inner, which must outlive this object; pauses and other calls land in the
  // same double the test inspects.
  HookedEnvironment(test::FakeEnvironment& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  std::chrono::system_clock::time_point now() override { return inner_.now(); }
  void pause(std::chrono::milliseconds d, std::stop_token stop) override { inner_.pause(d, stop); }
  Status secureRandom(std::span<std::uint8_t> out) override { return inner_.secureRandom(out); }
  std::string executable() override {
    // The hook is taken out before it is called, so later questions about the executable do not
    // run it again.
    if (hook_) std::exchange(hook_, nullptr)();
    return inner_.executable();
  }
  Result<int> runAndWait(const ProcessSpec& spec) override { return inner_.runAndWait(spec); }
  Status startDetached(const ProcessSpec& spec) override { return inner_.startDetached(spec); }

 private:
  test::FakeEnvironment& inner_;
  std::function<void()> hook_;
};

// The commit of a new launcher fails after the running one was set aside (here its
// temporary file vanished, as when something sweeps the folder): the running launcher goes
// back to its own path instead of leaving it empty, and the error is the commit's.
TEST_F(InstallTest, AFailedCommitPutsTheSetAsideLauncherBack) {
  const std::string dest = root_ / "BrimwalLauncher";
  writeFile(dest, "running launcher");
  writeFile(dest + ".old", "launcher of an earlier update");
  runningExecutableIs(dest);
  std::string vanished;
  // By now the temporary is complete and checked, so removing it lets the download succeed and
  // makes the rename fail.
  HookedEnvironment hooked(env, [&] {
    const std::vector<std::string> temps = leftovers(root_.path());
    // A fatal assertion inside the lambda leaves only the lambda; the installation goes on and the
    // checks after it report the consequences.
    ASSERT_EQ(temps.size(), 1u);
    // Kept because the temporary's name is not known in advance and the expected error text
    // contains it.
    vanished = temps.front();
    std::filesystem::remove(vanished);
  });
  source.bodies["BrimwalLauncher"] = "new launcher";

  Result<std::int64_t> n = installFile(root(), recordOf("BrimwalLauncher", "new launcher", true), source, hooked);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "commit BrimwalLauncher: rename " + vanished + " " + dest + ": No such file or directory");
  // The error of the failed rename must survive the steps that put the launcher back.
  EXPECT_EQ(n.error().sysErrno(), ENOENT);
  EXPECT_EQ(readFile(dest), "running launcher");
  // The earlier set-aside copy was replaced by the running launcher, which then went back.
  EXPECT_FALSE(std::filesystem::exists(dest + ".old"));
  EXPECT_TRUE(leftovers(root_.path()).empty());
}

TEST_F(InstallTest, FolderAtTheDestination) {
  source.bodies["maps/a.map"] = "map";
  // Creates a.map itself as an empty folder, which gives way to the file.
  std::filesystem::create_directories(root_ / "maps/a.map");
  Result<std::int64_t> n = installFile(root(), recordOf("maps/a.map", "map"), source, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(readFile(root_ / "maps/a.map"), "map");

  // A folder that holds something stays, and the commit fails.
  writeFile(root_ / "maps/b.map/keep.txt", "keep");
  source.bodies["maps/b.map"] = "map";
  n = installFile(root(), recordOf("maps/b.map", "map"), source, env);
  ASSERT_FALSE(n);
  const std::string& text = n.error().text();
  // The temporary's name cannot be predicted, so the message is checked from both ends: the start
  // up to the name's fixed prefix, and the destination with the reason.
  const std::string prefix = "commit maps/b.map: rename " + (root_ / "maps/.vydl-");
  const std::string suffix = " " + (root_ / "maps/b.map") + ": Is a directory";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // Without this the subtraction below would wrap around for a short message and substr would
  // throw.
  ASSERT_GE(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
  EXPECT_EQ(n.error().sysErrno(), EISDIR);
  EXPECT_EQ(readFile(root_ / "maps/b.map/keep.txt"), "keep");
  // The failed commit must also take its temporary away, although the download itself was good.
  EXPECT_TRUE(leftovers(root_.path()).empty());
}

// A symbolic link below the root points outside it: nothing is written there, no attempt
// downloads anything, and the error names the link.
TEST_F(InstallTest, NeverWritesThroughALinkBelowTheRoot) {
  struct Case {
    const char* name;
    const char* link;  // below the root, to a folder outside it
    const char* path;  // the release path installed
  };
  // The link stands first, in the middle or ahead of folders that do not exist yet, so each
  // element of the walk has to be checked and not just the last. The final case has no link in its
  // release path: config.ini is redirected into the launcher's folder, and that is the link.
  const Case cases[] = {
      {"the file's own folder", "textures", "textures/new.ozd"},
      {"a folder in the middle", "data", "data/textures/new.ozd"},
      {"folders still to be made beyond the link", "maps", "maps/sub/deeper/a.map"},
      {"the launcher's folder, for the settings defaults", ".vylauncher", "config.ini"},
  };
  TempDir outside;
  writeFile(outside / "textures/old.ozd", "outside");
  // A listing of the outside folder to compare after each case, which would also show a new folder
  // or temporary, not just a changed file.
  const auto before = treeOf(outside.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every link leads to the same outside folder. It has a textures folder, so in the second case
    // a walk that followed the link would find a place to write.
    std::filesystem::create_directory_symlink(outside.path(), root_ / c.link);
    source.bodies[c.path] = "new body";
    source.calls = 0;
    env.clearPauses();
    Result<std::int64_t> n = installWithRetry(root(), recordOf(c.path, "new body"), source, env);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(),
              std::string("make dir for ") + c.path + ": " + (root_ / c.link) + " is a symbolic link");
    EXPECT_EQ(n.error().sysErrno(), ELOOP);
    // The refusal comes while the folder is being opened, before a request is made.
    EXPECT_EQ(source.calls, 0);
    // Refused like any other failure, three times.
    EXPECT_EQ(env.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    EXPECT_EQ(treeOf(outside.path()), before);
    // Removes the link and not the folder behind it, so the next case meets only its own link.
    std::filesystem::remove(root_ / c.link);
  }
}

TEST_F(InstallTest, ALinkSwappedInDuringTheDownloadDoesNotRedirectTheCommit) {
  TempDir outside;
  writeFile(root_ / "data/a.bin", "old");
  const std::string body = bodyOf(20'000);
  source.bodies["data/a.bin"] = body;
  // Halfway through the 20,000 bytes the folder in use is renamed and a link to the outside takes
  // its path. A commit that resolved "data" again would land in the outside folder; one relative
  // to the open folder follows the rename.
  source.midway = [&] {
    std::filesystem::rename(root_ / "data", root_ / "data-checked");
    std::filesystem::create_directory_symlink(outside.path(), root_ / "data");
  };
  Result<std::int64_t> n = installFile(root(), recordOf("data/a.bin", body), source, env);
  ASSERT_TRUE(n) << n.error().text();
  // The file went to the folder that was opened, never through the new link.
  EXPECT_EQ(readFile(root_ / "data-checked/a.bin"), body);
  EXPECT_EQ(fileMode(root_ / "data-checked/a.bin"), 0644u);
  EXPECT_TRUE(treeOf(outside.path()).empty());
  EXPECT_TRUE(leftovers(root_.path()).empty());
}

TEST_F(InstallTest, TheRootMayBeALinkAndALinkAtTheDestinationIsReplacedNotFollowed) {
  TempDir outside;
  writeFile(outside / "target.bin", "outside");
  // The link lies outside and leads to the root, so the root is reached through a link while
  // everything below it is still walked without following one.
  const std::string viaLink = outside / "root-link";
  std::filesystem::create_directory_symlink(root_.path(), viaLink);
  std::filesystem::create_directories(root_ / "data");
  // A rename replaces the link itself, where opening the destination for writing would have
  // changed target.bin.
  std::filesystem::create_symlink(outside / "target.bin", root_ / "data/a.bin");
  source.bodies["data/a.bin"] = "new";
  Result<std::int64_t> n = installFile(viaLink, recordOf("data/a.bin", "new"), source, env);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_FALSE(std::filesystem::is_symlink(root_ / "data/a.bin"));
  EXPECT_EQ(readFile(root_ / "data/a.bin"), "new");
  // Shows that the new content did not travel through the link.
  EXPECT_EQ(readFile(outside / "target.bin"), "outside");
}

#ifdef __linux__
// The old file is replaced by the rename itself: at no moment is the destination missing,
// so a crash during an update never leaves the game without the file.
TEST_F(InstallTest, ReplacesTheOldFileWithoutDeletingItFirst) {
  writeFile(root_ / "data/a.bin", "old version");
  // Non-blocking, so the read loop ends with an error once the queued events are used up instead
  // of waiting for more.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Added after the old file was written and before the installation, so the queue holds the
  // installer's events and not the test's own.
  ASSERT_GE(::inotify_add_watch(fd, (root_ / "data").c_str(), IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM), 0);
  source.bodies["data/a.bin"] = "new version";
  ASSERT_TRUE(installFile(root(), recordOf("data/a.bin", "new version"), source, env));

  std::vector<std::pair<std::uint32_t, std::string>> events;
  // Aligned for inotify_event because the events are read in place through a cast pointer.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // The name is padded with null bytes and len counts them, so the string is built up to the
      // first null and not from len. An event without a name has len 0.
      events.emplace_back(ev->mask, ev->len > 0 ? std::string(ev->name) : std::string());
      // Events vary in size: the fixed part plus len bytes of name. One read may return several of
      // them.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  bool movedIn = false;
  for (const auto& [mask, name] : events) {
    // Replacing a file by rename reports a move into the folder under its name; a deletion
    // reported for a.bin would mean it was unlinked first and missing for a moment.
    EXPECT_FALSE((mask & IN_DELETE) != 0 && name == "a.bin") << "the destination was deleted before the rename";
    if ((mask & IN_MOVED_TO) != 0 && name == "a.bin") movedIn = true;
  }
  // Without this, an empty event list would pass the loop above and prove nothing.
  EXPECT_TRUE(movedIn);
  EXPECT_EQ(readFile(root_ / "data/a.bin"), "new version");
}
#endif

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// A download held in memory creates nothing until its flush, which writes, sets the mode and
// flushes the temporary file as a streamed download would have; the wrong bodies fail as
// they do when streamed, with nothing on disk. A file too large to hold streams as before.
TEST_F(InstallTest, AHeldDownloadWritesItsFileOnlyAtTheFlush) {
  // Makes the modes after the flush meaningful: 0755 and 0644 can appear under this mask only if
  // they are set explicitly.
  const mode_t oldMask = ::umask(077);
  const std::string small = bodyOf(10'000);
  // One byte over the limit, the smallest size that can no longer be held.
  const std::string large = bodyOf(static_cast<std::size_t>(kHeldMostBytes) + 1);
  std::string wrongContent = small;
  wrongContent[5000] ^= 1;
  const File smallFile = recordOf("data/a/held.bin", small, true);
  struct Case {
    const char* name;
    File file;
    std::string served;
    bool fileBeforeFlush;
    std::string error;  // of the download; empty: installed
  };
  // The failing cases reuse held.bin and its record, so only the served body decides the outcome.
  // They cover a body slightly and far over the announced 10,000 bytes, where the message must
  // still count all that arrived: 10,001 and 20,000.
  const Case cases[] = {
      {"held", smallFile, small, false, ""},
      {"empty", recordOf("data/a/empty.bin", ""), "", false, ""},
      {"too large to hold", recordOf("data/b/large.bin", large), large, true, ""},
      {"one byte long", smallFile, small + "x", false, "data/a/held.bin: got 10001 bytes, release says 10000"},
      {"twice as long", smallFile, small + small, false, "data/a/held.bin: got 20000 bytes, release says 10000"},
      {"one byte short", smallFile, small.substr(1), false, "data/a/held.bin: got 9999 bytes, release says 10000"},
      {"wrong content", smallFile, wrongContent, false,
       "data/a/held.bin: hash mismatch (got " + hexEncode(sha256(asBytes(wrongContent))).substr(0, 12) + ", want " +
           smallFile.SHA256.substr(0, 12) + ")"},
  };
  // Shared by all cases, so the folder data/a is opened for the first and looked up for the later
  // ones.
  installFolders folders(root());
  const runningExecutable running(env);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.bodies[c.file.Path] = c.served;
    const std::string dest = filePath(root(), c.file.Path);
    // Written anew for each case because an earlier one may have installed its own content there.
    writeFile(dest, "previous version");
    Result<stagedFile> st = stagedFile::download(root(), c.file, source, {}, {}, {&folders, true});
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(leftovers(root_.path()).empty());
      EXPECT_EQ(readFile(dest), "previous version");
      // A failed download yields no staged file, so there is nothing to flush or commit.
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    // The flag only permits holding: the large body is already in a temporary here, while the held
    // ones, even the empty one, have none.
    EXPECT_EQ(leftovers(root_.path()).size(), c.fileBeforeFlush ? 1u : 0u);
    // Needed before the commit in either case: a held body has no file to rename until now.
    ASSERT_TRUE(st->flush(c.file));
    const std::vector<std::string> temps = leftovers(root_.path());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(readFile(temps[0]), c.served);
    EXPECT_EQ(fileMode(temps[0]), c.file.Executable ? 0755u : 0644u);
    // Flushing finishes the temporary but does not touch the destination; only the commit makes
    // the new content appear.
    EXPECT_EQ(readFile(dest), "previous version");
    ASSERT_TRUE(st->commit(c.file, running));
    EXPECT_EQ(readFile(dest), c.served);
    EXPECT_TRUE(leftovers(root_.path()).empty());
  }
  ::umask(oldMask);
}

// A held download dropped before its flush leaves nothing; one dropped after it, its
// temporary file goes.
TEST_F(InstallTest, ADroppedHeldDownloadLeavesNothing) {
  const std::string body = bodyOf(3000);
  const File file = recordOf("x/y.bin", body);
  source.bodies[file.Path] = body;
  installFolders folders(root());
  // Both rounds use the same folders object, so the second finds the folder x already open and
  // only the staged file's lifetime differs.
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed);
    {
      // Lives in an inner block so that its destructor, which does the clean-up, has run before
      // the checks that follow. No commit is made in either round.
      Result<stagedFile> st = stagedFile::download(root(), file, source, {}, {}, {&folders, true});
      ASSERT_TRUE(st) << st.error().text();
      if (flushed) {
        ASSERT_TRUE(st->flush(file));
      }
      EXPECT_EQ(leftovers(root_.path()).size(), flushed ? 1u : 0u);
    }
    EXPECT_TRUE(leftovers(root_.path()).empty());
    // Dropping a staged file must never install it, even when it was complete and flushed.
    EXPECT_FALSE(std::filesystem::exists(root_ / "x/y.bin"));
  }
}

}  // namespace
}  // namespace vy::core
