// The manifest subcommand, run as operators run it, against folders made on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/release.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/manifest.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

// path -> digest of every regular file below dir, as the system's sha256sum sees them.
std::map<std::string, std::string> sha256sumOf(const std::string& dir) {
  // The cd makes find print paths that start with "./", so they become relative to dir once that
  // prefix is cut off. dir stands in single quotes for the shell, so it must not hold a single
  // quote itself.
  const std::string cmd = "cd '" + dir + "' && find . -type f -exec sha256sum {} +";
  std::map<std::string, std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A shell that does not start gives an empty map, which the caller notices because it asserts
  // the number of entries.
  if (p == nullptr) return out;
  char line[4096];
  // The 64 digits, two blanks and "./" make 68 characters, so the path starts at index 68.
  // sha256sum puts a backslash in front of a line whose file name holds a backslash or newline,
  // which would shift that index, so this helper suits plain names only.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // "<64 hex>  ./path"
    if (l.size() > 68) out[l.substr(68)] = l.substr(0, 64);
  }
  ::pclose(p);
  return out;
}

// A path of n bytes: folders of 200 bytes, then a file name.
std::string longPath(std::size_t n) {
  // Each turn takes 201 bytes and runs only while more than 201 are left, so the file name gets 1
  // to 201 bytes and stays under the usual limit of 255 for one name. For n = 767 three folders
  // take 603 bytes and the name gets 164; for 768 it gets 165.
  std::string rel;
  while (n - rel.size() > 201) rel += std::string(200, 'd') + "/";
  return rel + std::string(n - rel.size(), 'f');
}

// Gives each test its own folder, with the game in game/ and the notes and the written manifest
// beside it, so that they are not walked as game files. The members are public because the setup
// lambdas of the refusal cases reach them through a ManifestTool&, which protected access would
// not allow from a derived test class.
class ManifestTool : public ::testing::Test {
 public:
  test::ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "manifest");
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_);
  }
  std::string game() const { return dir_ / "game"; }
  // The mode is set by chmod after writing, since the umask does not apply there and the
  // executable bits come out exactly as the test asks.
  void put(const std::string& rel, std::string_view bytes, mode_t mode = 0644) const {
    test::writeFile(dir_ / ("game/" + rel), bytes);
    ::chmod((dir_ / ("game/" + rel)).c_str(), mode);
  }
  test::TempDir dir_;
};

// Runs one manifest with nearly every option and checks it against independent sources: sha256sum
// for digests, the file system for sizes, and the launcher's own decoder for validity.
TEST_F(ManifestTool, DescribesEveryFileAsSha256sumSeesIt) {
  put("bin/game", "#!/bin/sh\necho game\n", 0755);
  put("data/a.bin", std::string(300000, 'a'));
  put("data/deep/c.bin", "c");
  put("data/deep/empty.txt", "");
  put("tools/run.sh", "echo run\n");
  put("readme.txt", "read me\n");
  test::writeFile(dir_ / "notes.txt", "Fixed the bridge.\n");
  const std::string out = dir_ / "m.json";

  // Rounded down so that an issue time in whole seconds still passes the lower bound: with a start
  // at 10.7 s, a release stamped 10 s would otherwise seem to be older than the run.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const test::ToolRun r = run({game(),
                               "--channel",
                               "linux-test",
                               "--version",
                               "1.2",
                               "--launch",
                               "bin/game",
                               "--arg",
                               "-windowed",
                               "--arg",
                               "two words",
                               "--cwd",
                               "bin",
                               "--sequence",
                               "7",
                               "--critical",
                               "data/*.bin",
                               "--executable",
                               "TOOLS/*.sh",
                               "--min-launcher",
                               "3",
                               "--valid-for",
                               "30",
                               "--notes",
                               dir_ / "notes.txt",
                               "-o",
                               out});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wrote " + out + ": 6 files\n");

  const std::string text = test::readFile(out);
  // rfind with position 0 can match only at the start, so this is a prefix check. It pins the
  // two-space indentation and "channel" as the first key.
  EXPECT_EQ(text.rfind("{\n  \"channel\": \"linux-test\",\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  auto release = core::decodeValidRelease(text);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->Channel, "linux-test");
  EXPECT_EQ(release->Version, "1.2");
  EXPECT_EQ(release->Sequence, 7u);
  EXPECT_EQ(release->MinLauncher, 3);
  EXPECT_EQ(release->Notes, "Fixed the bridge.\n");
  EXPECT_EQ(release->Launch.Exe, "bin/game");
  EXPECT_EQ(release->Launch.Args, (std::vector<std::string>{"-windowed", "two words"}));
  EXPECT_EQ(release->Launch.Cwd, "bin");
  EXPECT_GE(release->Issued.utc(), before);
  EXPECT_LE(release->Issued.utc(), after);
  EXPECT_EQ(release->ValidUntil.utc() - release->Issued.utc(), std::chrono::days(30));

  const auto sums = sha256sumOf(game());
  // Stops here if sha256sum could not be run, and makes sure the loop below compares against all
  // six files.
  ASSERT_EQ(sums.size(), 6u);
  std::vector<std::string> paths;
  for (const core::File& f : release->Files) {
    SCOPED_TRACE(f.Path);
    paths.push_back(f.Path);
    // Must be an ASSERT: at() on the next line would throw for a path that is not in the map.
    ASSERT_TRUE(sums.contains(f.Path));
    EXPECT_EQ(f.SHA256, sums.at(f.Path));
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(fs::file_size(game() + "/" + f.Path)));
    EXPECT_EQ(f.Executable, f.Path == "bin/game" || f.Path == "tools/run.sh");
    // data/deep/c.bin is matched because "*" crosses folders. bin/game matches no --critical
    // pattern; it is the program named by --launch and is expected to be critical all the same.
    EXPECT_EQ(f.Critical, f.Path == "bin/game" || f.Path == "data/a.bin" || f.Path == "data/deep/c.bin");
  }
  // The program as the file is named, however the operator spelled its path.
  const test::ToolRun spelled = run({game(), "--channel", "c", "--version", "1", "--launch", "./bin/../bin//game"});
  ASSERT_EQ(spelled.status, 0) << spelled.err;
  // No -o was given in this run, so the manifest itself is on standard output.
  auto respelled = core::decodeValidRelease(spelled.out);
  ASSERT_TRUE(respelled) << respelled.error().text();
  EXPECT_EQ(respelled->Launch.Exe, "bin/game");
  // Byte order of the paths, the same on every machine.
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/game", "data/a.bin", "data/deep/c.bin", "data/deep/empty.txt",
                                             "readme.txt", "tools/run.sh"}));
}

TEST_F(ManifestTool, RefusesWhatTheLauncherCouldNotInstallAndNamesTheFiles) {
  struct Case {
    const char* name;
    std::function<void(ManifestTool&)> setup;
    std::vector<std::string> extra;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"link",
       [](ManifestTool& t) { fs::create_symlink("../game.exe", t.game() + "/bin/link"); },
       {},
       "\"bin/link\" is a symbolic link; a release holds only regular files"},
      {"fifo",
       [](ManifestTool& t) { ASSERT_EQ(::mkfifo((t.game() + "/data/pipe").c_str(), 0644), 0); },
       {},
       "\"data/pipe\" is a device, FIFO or socket; a release holds only regular files"},
      {"letter case",
       [](ManifestTool& t) { t.put("Data/A.bin", "x"), t.put("data/a.bin", "y"); },
       {},
       "\"Data/A.bin\" and \"data/a.bin\" name one file where letter case is not told apart"},
      // Final sigma folds to sigma, though both are already small letters.
      {"unicode folding",
       [](ManifestTool& t) { t.put("σ.txt", "x"), t.put("ς.txt", "y"); },
       {},
       "\"ς.txt\" and \"σ.txt\" name one file where letter case is not told apart"},
      // The same name composed and decomposed: one file on macOS, two on Linux.
      {"unicode normal form",
       [](ManifestTool& t) { t.put("caf\xC3\xA9.txt", "x"), t.put("cafe\xCC\x81.txt", "y"); },
       {},
       "\"cafe\xCC\x81.txt\" and \"caf\xC3\xA9.txt\" name one file where Unicode normal forms are not told apart"},
      {"file where a folder is needed",
       [](ManifestTool& t) { t.put("save", "x"), t.put("SAVE/slot", "y"); },
       {},
       "\"save\" is a file, but \"SAVE/slot\" needs it to be a folder"},
      {"backslash",
       [](ManifestTool& t) { t.put("data\\a.bin", "x"); },
       {},
       "\"data\\\\a.bin\" is a path the launcher refuses or rewrites"},
      {"drive-like name",
       [](ManifestTool& t) { t.put("c:boot", "x"); },
       {},
       "\"c:boot\" is a path the launcher refuses or rewrites"},
      {"launch program missing",
       [](ManifestTool&) {},
       {"--launch", "missing.exe"},
       "release document is malformed: launch exe \"missing.exe\" is not in the file list"},
      {"pattern names nothing", [](ManifestTool&) {}, {"--critical", "*.dll"}, "--critical \"*.dll\" matches no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    put("game.exe", "MZ");
    put("bin/x", "x");
    put("data/x", "x");
    c.setup(*this);
    std::vector<std::string> args = {game(), "--channel", "linux-test", "--version", "1", "-o", dir_ / "m.json"};
    if (c.extra.empty() || c.extra[0] != "--launch") args.insert(args.end(), {"--launch", "game.exe"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vy-release-sign: manifest: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "m.json"));
  }
}

// The longest path follows the system the channel is played on; the refusal names the start
// of the path, not all of it.
TEST_F(ManifestTool, TheLongestPathIsTheChannelSystems) {
  struct Case {
    std::string channel;
    std::size_t length;
    std::string err;  // empty: taken
  };
  const auto refusal = [](std::size_t n, const std::string& tail) {
    return "vy-release-sign: manifest: \"" + longPath(n).substr(0, 60) + "\"\u2026 is " + std::to_string(n) +
           " bytes long; a release path has at most " + std::to_string(n - 1) +
           ", so that it fits under any game folder on " + tail + "\n";
  };
  const Case cases[] = {
      {"macos-arm64", kMaxManifestPath, ""},
      {"macos-arm64", kMaxManifestPath + 1, refusal(kMaxManifestPath + 1, "macOS")},
      {"linux-x86_64", kMaxLinuxManifestPath, ""},
      {"linux-x86_64", kMaxLinuxManifestPath + 1, refusal(kMaxLinuxManifestPath + 1, "Linux")},
      {"realm-beta", kMaxManifestPath + 1,
       refusal(kMaxManifestPath + 1, "macOS, the strictest system the launcher is built for")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + std::to_string(c.length));
    fs::remove_all(game());
    put("game.exe", "MZ");
    put(longPath(c.length), "x");
    fs::remove(dir_ / "m.json");
    const test::ToolRun r =
        run({game(), "--channel", c.channel, "--version", "1", "--launch", "game.exe", "-o", dir_ / "m.json"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(dir_ / "m.json"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(dir_ / "m.json"));
    }
  }
}

// The accepted side of the limit: 767 bytes pass here, while 768 are refused in the test above.
TEST_F(ManifestTool, TakesAPathOfTheLongestLength) {
  put("game.exe", "MZ");
  put(longPath(kMaxManifestPath), "x");
  const test::ToolRun r =
      run({game(), "--channel", "linux-test", "--version", "1", "--launch", "game.exe", "-o", dir_ / "m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(test::readFile(dir_ / "m.json"));
  ASSERT_EQ(doc["files"].size(), 2u);
  // The long path starts with "d" and so sorts before game.exe.
  EXPECT_EQ(doc["files"][0]["path"], longPath(kMaxManifestPath));
}

// Files of at least the threshold name their piece index (the delta module's own document,
// by digest and size); smaller files, empty ones and every file with 0 carry no member.
TEST_F(ManifestTool, NamesThePieceIndexOfEachFileOfAtLeastTheThreshold) {
  const std::map<std::string, std::string> files = {{"game.exe", "MZ"},
                                                    {"data/empty.pak", ""},
                                                    {"data/under.pak", test::noise((1 << 20) - 1, 1)},
                                                    {"data/at.pak", test::noise(1 << 20, 2)},
                                                    {"data/over.pak", test::prose(3 << 20)}};
  for (const auto& [path, bytes] : files) put(path, bytes);
  struct Case {
    std::vector<std::string> option;
    std::set<std::string> chunked;
  };
  const std::vector<Case> cases = {
      {{}, {"data/at.pak", "data/over.pak"}},
      {{"--chunk-min-file", "1M"}, {"data/at.pak", "data/over.pak"}},
      {{"--chunk-min-file", "1048577"}, {"data/over.pak"}},
      {{"--chunk-min-file", "2m"}, {"data/over.pak"}},
      {{"--chunk-min-file", "1"}, {"game.exe", "data/under.pak", "data/at.pak", "data/over.pak"}},
      {{"--chunk-min-file", "1G"}, {}},
      {{"--chunk-min-file", "0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.empty() ? "default" : c.option[1]);
    std::vector<std::string> args = {game(), "--channel", "c", "--version", "1", "--launch", "game.exe"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const test::ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> chunked;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    for (const nlohmann::json& f : doc.at("files")) {
      const std::string path = f.at("path");
      SCOPED_TRACE(path);
      if (!f.contains("chunks")) continue;
      chunked.insert(path);
      const test::IndexOf index = test::indexOf(files.at(path));
      EXPECT_EQ(f.at("chunks"), (nlohmann::json{{"sha256", index.sha256}, {"size", index.document.size()}}));
    }
    EXPECT_EQ(chunked, c.chunked);
    if (c.chunked.empty()) {
      EXPECT_EQ(r.out.find("chunks"), std::string::npos);
    }
    auto release = core::decodeValidRelease(r.out);
    EXPECT_TRUE(release) << release.error().text();
  }
}

// Without files of the threshold the manifest is what it was before pieces existed: the same
// text with the option at 0 (no pieces at all) and by default.
TEST_F(ManifestTool, AFolderWithoutLargeFilesGetsTheSameManifestAsWithoutPieces) {
  put("game.exe", "MZ");
  put("data/a.bin", std::string(300000, 'a'));
  put("data/b.bin", test::noise((1 << 20) - 1, 4));
  const auto manifest = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {game(), "--channel", "c", "--version", "1", "--launch", "game.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both runs may fall into different seconds.
    const auto at = r.out.find("\"issued\": \"");
    if (at != std::string::npos) r.out.replace(at, 32, "\"issued\": \"(now)\"");
    return r.out;
  };
  const std::string plain = manifest({"--chunk-min-file", "0"});
  EXPECT_EQ(manifest({}), plain);
  EXPECT_EQ(plain.find("chunks"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"issued\": \"(now)\",\n"), std::string::npos) << plain;
}

TEST_F(ManifestTool, BadUsageExitsWithStatusTwo) {
  put("game.exe", "MZ");
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{game(), "--version", "1", "--launch", "game.exe"}, "--channel is required"},
      {{game(), "--channel", "c", "--launch", "game.exe"}, "--version is required"},
      {{game(), "--channel", "c", "--version", "1"}, "--launch is required"},
      {{"--channel", "c", "--version", "1", "--launch", "game.exe"}, "manifest takes one folder"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--valid-for", "ten"},
       "--valid-for takes a number of days from 1 to 36600"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--sequence", "0"},
       "--sequence takes a whole number above 0"},
      {{game(), "--channel", "c", "--channel", "d", "--version", "1", "--launch", "game.exe"}, "--channel given twice"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--frobnicate"},
       "unknown option --frobnicate"},
      {{game(), "--channel", "c", "--version", "1", "--launch"}, "--launch needs a value"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--chunk-min-file", "-1"},
       "--chunk-min-file takes a size in bytes, with K, M or G for KiB, MiB or GiB"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--chunk-min-file", "1T"},
       "--chunk-min-file takes a size in bytes, with K, M or G for KiB, MiB or GiB"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--chunk-min-file", "M"},
       "--chunk-min-file takes a size in bytes, with K, M or G for KiB, MiB or GiB"},
      {{game(), "--channel", "c", "--version", "1", "--launch", "game.exe", "--chunk-min-file", "9000000000G"},
       "--chunk-min-file takes a size in bytes, with K, M or G for KiB, MiB or GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const test::ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vy-release-sign: " + c.problem + "\nusage: vy-release-sign manifest DIR", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const test::ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vy-release-sign manifest DIR --channel C --version V --launch EXE", 0), 0u);
}

TEST_F(ManifestTool, SecretsAreRefusedUnlessNamedAndExcludedPathsLeftOut) {
  put("game.exe", "MZ");
  put("data/map.pak", "map");
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string rel;
    std::string bytes;
    std::vector<std::string> options;
    std::string err;  // empty: accepted
    bool listed;      // the file is in the manifest
  };
  const std::vector<Case> cases = {
      {"a private key anywhere", "tools/deploy.key", pem, {}, "\"tools/deploy.key\" looks like a secret", false},
      {"an RSA key as .pem",
       "certs/server.pem",
       "junk\n-----BEGIN RSA PRIVATE KEY-----\nx\n",
       {},
       "\"certs/server.pem\" looks like a secret",
       false},
      {"a certificate is no secret", "certs/ca.pem", "-----BEGIN CERTIFICATE-----\nx\n", {}, "", true},
      {"a git folder", ".git/config", "[core]\n", {}, "\".git/config\" looks like a secret", false},
      {"a Finder file", "data/.DS_Store", "x", {}, "\"data/.DS_Store\" looks like a secret", false},
      {"named with --include", "data/.DS_Store", "x", {"--include", "*.DS_Store"}, "", true},
      {"left out with --exclude", ".git/config", "[core]\n", {"--exclude", ".git/*"}, "", false},
      {"an --exclude that matches nothing",
       "data/extra.bin",
       "x",
       {"--exclude", "dat/*"},
       "--exclude \"dat/*\" matches no file",
       false},
      {"an --include that matches nothing",
       "data/extra.bin",
       "x",
       {"--include", "*.key"},
       "--include \"*.key\" matches no file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.rel, c.bytes);
    std::vector<std::string> args = {game(), "--channel", "linux-test", "--version", "1", "--launch", "game.exe"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const test::ToolRun r = run(args);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find("\"path\": \"" + c.rel + "\"") != std::string::npos, c.listed) << r.out;
      EXPECT_NE(r.out.find("\"path\": \"data/map.pak\""), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    fs::remove_all(game() + "/" + c.rel.substr(0, c.rel.find('/')));
    if (c.rel.find('/') == std::string::npos) fs::remove(game() + "/" + c.rel);
    put("data/map.pak", "map");
  }
  // A folder left out is never walked: what it holds is no error.
  fs::create_directories(game() + "/logs");
  ASSERT_EQ(::symlink("/etc/passwd", (game() + "/logs/link").c_str()), 0);
  const test::ToolRun r =
      run({game(), "--channel", "linux-test", "--version", "1", "--launch", "game.exe", "--exclude", "logs/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("logs"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vy::sign
