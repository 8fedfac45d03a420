#include "launcher/core/release/state.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/platform/file_lock.h"
#include "launcher/core/release/json_bounded.h"
#include "tests/support/background_program.h"
#include "tests/support/json_shapes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A watermark raised by a key that the realm later revoked returns to the value the key
// document names; nothing else ever lowers one.
TEST(State, RecoverLowersOnlyWhatARevokedKeyRaised) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::set<std::string> revoked = {"leaked0000000000"};
  struct Case {
    const char* name;
    std::string file;  // the state file before
    std::map<std::string, std::uint64_t> recovery;
    std::uint64_t after;  // the value of "c" afterwards
    bool raiserKept;
  } cases[] = {
      {"raised by the revoked key",
       R"({"accepted":{"c":18446744073709551615},"raised_by":{"c":"leaked0000000000"}})",
       {{"c", 41}},
       41,
       false},
      {"no recovery value for the channel",
       R"({"accepted":{"c":18446744073709551615},"raised_by":{"c":"leaked0000000000"}})",
       {{"other", 41}},
       kMax,
       true},
      {"raised by a key still valid",
       R"({"accepted":{"c":50},"raised_by":{"c":"genuine000000000"}})",
       {{"c", 41}},
       50,
       true},
      {"recovery value above the watermark",
       R"({"accepted":{"c":30},"raised_by":{"c":"leaked0000000000"}})",
       {{"c", 41}},
       30,
       true},
      {"an older state file without raisers", R"({"accepted":{"c":18446744073709551615}})", {{"c", 41}}, kMax, false},
      {"raised under another spelling of the channel",
       R"({"accepted":{"C":18446744073709551615},"raised_by":{"C":"leaked0000000000"}})",
       {{"c", 41}},
       41,
       false},
      {"a raiser record of the wrong type is ignored, not the watermark",
       R"({"accepted":{"c":90},"raised_by":["leaked0000000000"]})",
       {{"c", 41}},
       90,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    writeFile(path, c.file);
    auto state = OpenState(path);
    auto fell = state->Recover(revoked, c.recovery);
    ASSERT_TRUE(fell) << fell.error().text();
    EXPECT_EQ(fell->size(), c.after == 41 ? 1u : 0u);
    // Every spelling of the channel counts, as for the downgrade check.
    EXPECT_EQ(state->HighestAcceptedFor("", "c"), c.after);
    EXPECT_EQ(OpenState(path)->HighestAcceptedFor("", "c"), c.after);
    EXPECT_EQ(!OpenState(path)->RaisedBy("c").empty(), c.raiserKept);
  }
}

TEST(State, RecoverWinsOverTheHigherValueAnotherLauncherSaved) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto mine = OpenState(path);
  ASSERT_TRUE(mine->Accept("c", 40, "genuine000000000"));
  // Another launcher on the folder installed the leaked release meanwhile.
  auto other = OpenState(path);
  ASSERT_TRUE(other->Accept("c", 1000000, "leaked0000000000"));
  auto fell = mine->Recover({"leaked0000000000"}, {{"c", 41}});
  ASSERT_TRUE(fell) << fell.error().text();
  ASSERT_EQ(fell->size(), 1u);
  EXPECT_EQ((*fell)[0].from, 1000000u);
  EXPECT_EQ(OpenState(path)->HighestAccepted("c"), 41u);
  // A later genuine raise records its own key, and the file says so.
  ASSERT_TRUE(mine->Accept("c", 42, "genuine000000000"));
  EXPECT_EQ(readFile(path),
            "{\n  \"accepted\": {\n    \"c\": 42\n  },\n  \"raised_by\": {\n    \"c\": "
            "\"genuine000000000\"\n  }\n}");
}

TEST(State, AcceptRaisesPersistsAndRoundTripsTheFullRange) {
  TempDir dir;
  const std::string path = dir / "root/.vylauncher/state.json";
  // The largest 64-bit value shows that numbers pass through the JSON exactly: a double would
  // round it and a signed 64-bit integer could not hold it.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  {
    // The first State is gone before the file is opened again below, so the values read back can
    // come only from the file. Neither folder of the path exists yet; the first successful Accept
    // has to make them.
    auto state = OpenState(path);
    EXPECT_EQ(state->HighestAccepted("linux-x86_64"), 0u);
    ASSERT_TRUE(state->Accept("linux-x86_64", 7));
    ASSERT_TRUE(state->Accept("content:linux-x86_64", kMax));
    EXPECT_EQ(state->HighestAccepted("linux-x86_64"), 7u);
  }
  // The save writes this name first and renames it over the state file, so nothing may be left
  // there after a success.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir / "root/.vylauncher"), 0755u);
  // Indented by two spaces, keys sorted, numbers exact.
  EXPECT_EQ(readFile(path),
            "{\n  \"accepted\": {\n    \"content:linux-x86_64\": 18446744073709551615,\n"
            "    \"linux-x86_64\": 7\n  }\n}");

  auto reopened = OpenState(path);
  EXPECT_EQ(reopened->HighestAccepted("linux-x86_64"), 7u);
  EXPECT_EQ(reopened->HighestAccepted("content:linux-x86_64"), kMax);
  EXPECT_EQ(reopened->HighestAccepted("LINUX-X86_64"), 0u);  // keys are exact texts
}

TEST(State, EqualOrLowerSequenceWritesNothing) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto state = OpenState(path);
  ASSERT_TRUE(state->Accept("ch", 5));
  // The text is not JSON either, so the calls below can only succeed without a write by comparing
  // with the 5 held in memory.
  writeFile(path, "sentinel");  // any write would replace it
  ASSERT_TRUE(state->Accept("ch", 5));
  ASSERT_TRUE(state->Accept("ch", 4));
  ASSERT_TRUE(state->Accept("absent", 0));  // an absent key already counts as 0
  EXPECT_EQ(readFile(path), "sentinel");
  EXPECT_EQ(state->HighestAccepted("ch"), 5u);
}

TEST(State, AcceptingZeroForAnAbsentKeyCreatesNoFile) {
  TempDir dir;
  const std::string path = dir / "root/.vylauncher/state.json";
  auto state = OpenState(path);
  // Zero is not higher than the 0 an absent key counts as, so Accept returns before it makes
  // folders. The root folder must be absent too, not just the file.
  ASSERT_TRUE(state->Accept("ch", 0));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "root"));
}

// A null member is the zero value of its key: it costs that key nothing it had and the
// others keep their watermarks.
TEST(State, NullMemberCountsAsZeroAndKeepsTheOthers) {
  TempDir dir;
  const std::string path = dir / "state.json";
  writeFile(path, R"({"accepted":{"ch":null,"other":3,"content:ch":7}})");
  auto state = OpenState(path);
  EXPECT_EQ(state->HighestAccepted("ch"), 0u);
  EXPECT_EQ(state->HighestAccepted("other"), 3u);
  EXPECT_EQ(state->HighestAccepted("content:ch"), 7u);
  // Raising it works like for any key and leaves the others in the file.
  ASSERT_TRUE(state->Accept("ch", 2));
  auto reopened = OpenState(path);
  EXPECT_EQ(reopened->HighestAccepted("ch"), 2u);
  EXPECT_EQ(reopened->HighestAccepted("other"), 3u);
  EXPECT_EQ(reopened->HighestAccepted("content:ch"), 7u);
}

// Channels match in any spelling while each acceptance is stored under the document's own
// text, so a lookup for a channel must see every spelling of it, and only those.
TEST(State, HighestAcceptedForLooksAtEverySpellingOfTheChannel) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // The entries that must not match carry the highest numbers, 40 to 44, so a wrong match would
  // win and show. They differ by a trailing space, a shorter name, the case of the prefix or text
  // before it. In the raw string the doubled backslash is a JSON escape for a single one.
  writeFile(path, R"({"accepted":{"linux-x86_64":5,"LINUX-X86_64":9,"Linux-x86_64 ":40,"linux-x86":41,)"
                  R"("content:Launcher/PC":6,"content:launcher\\pc":4,"CONTENT:launcher/pc":42,)"
                  R"("launcher/pc":43,"xcontent:launcher/pc":44}})");
  auto state = OpenState(path);
  struct Case {
    const char* prefix;
    const char* channel;
    // For "content:" and "launcher/pc" the keys holding 6 and 4 both match, as case and the kind
    // of slash do not count in the channel, and the higher one is returned. "CONTENT:launcher/pc"
    // with 42 stays out because the prefix is compared exactly.
    std::uint64_t want;
  } cases[] = {
      {"", "linux-x86_64", 9},         {"", "Linux-X86_64", 9},        {"", "linux-x86_", 0},
      {"", "macos-arm64", 0},          {"content:", "launcher/pc", 6}, {"content:", "LAUNCHER\\PC", 6},
      {"content:", "linux-x86_64", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + c.channel);
    EXPECT_EQ(state->HighestAcceptedFor(c.prefix, c.channel), c.want);
  }
}

// Damage is judged for the file as a whole. In the negative case "other" has a good 3, yet it must
// read 0 as well, because one bad member discards all of them. The too large value is 2^64, one
// more than the type can hold.
TEST(State, DamagedOrMissingFilesStartAtZero) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"not json", "{accepted"},
      {"array", "[1]"},
      {"null accepted", R"({"accepted":null})"},
      {"null member", R"({"accepted":{"ch":null}})"},
      {"accepted not object", R"({"accepted":[1]})"},
      {"negative value", R"({"accepted":{"ch":-1,"other":3}})"},
      {"fraction", R"({"accepted":{"ch":1.5}})"},
      {"string value", R"({"accepted":{"ch":"9"}})"},
      {"too large", R"({"accepted":{"ch":18446744073709551616}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    if (c.bytes != nullptr) writeFile(path, c.bytes);
    auto state = OpenState(path);
    EXPECT_EQ(state->HighestAccepted("ch"), 0u);
    EXPECT_EQ(state->HighestAccepted("other"), 0u);
  }
}

TEST(State, AStateFileThatIsNotASmallRegularOneStartsAtZeroAtOnce) {
  const std::string good = R"({"accepted":{"ch":12}})";
  struct Case {
    const char* name;
    // Puts the odd file at path before the state is opened. The link to a good file leads to a
    // valid 12, so a reader that followed links would report 12 instead of 0.
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
      {"link to a good file",
       [&](const std::string& path) {
         writeFile(path + ".elsewhere", good);
         fs::create_symlink(path + ".elsewhere", path);
       }},
      // Valid JSON, but past the limit of 1 MiB.
      {"oversize", [&](const std::string& path) { writeFile(path, good + std::string(1 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    c.plant(path);
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches
    // an end, so a plain read would hang here. The time limit turns such a hang into a failure.
    auto state = test::returnsWithin(c.name, [&] { return OpenState(path); });
    EXPECT_EQ(state->HighestAccepted("ch"), 0u);
    // The next save replaces whatever stood there with a real state file.
    ASSERT_TRUE(state->Accept("ch", 3));
    // symlink_status looks at the name itself. With status, a link that was still in place and led
    // to a regular file would pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 3u);
  }
  // The JSON text takes 22 bytes, so 1,048,554 spaces bring the file to 1,048,576 bytes, which is
  // still accepted. Trailing spaces are valid JSON, so size alone separates this file from the
  // oversize case.
  TempDir dir;
  // Exactly at the limit.
  writeFile(dir / "state.json", good + std::string((1 << 20) - good.size(), ' '));
  EXPECT_EQ(OpenState(dir / "state.json")->HighestAccepted("ch"), 12u);
}

TEST(State, SaveReplacesWhateverStandsAtTheTemporaryName) {
  struct Case {
    const char* name;
    // Called after a first good save, with the name the next save will write to. The leftover
    // holds 99, which must never reach the result: a temporary file is replaced, not read.
    void (*plant)(const TempDir& dir, const std::string& tmp);
  } cases[] = {
      {"link to a file", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "victim", tmp); }},
      {"dangling link", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "nowhere", tmp); }},
      {"FIFO", [](const TempDir&, const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"empty folder", [](const TempDir&, const std::string& tmp) { fs::create_directory(tmp); }},
      {"leftover of a crash",
       [](const TempDir&, const std::string& tmp) { writeFile(tmp, R"({"accepted":{"ch":99}})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "victim", "keep");
    const std::string path = dir / "state.json";
    auto state = OpenState(path);
    ASSERT_TRUE(state->Accept("ch", 1));
    c.plant(dir, path + ".tmp");
    // Every later save must still go through, or the watermark would never be saved again.
    for (std::uint64_t seq : {2u, 3u}) {
      // The save of 2 meets the obstacle and the save of 3 shows that none is left. A plain open
      // of the FIFO for writing could block for want of a reader, hence the time limit.
      auto s = test::returnsWithin(c.name, [&] { return state->Accept("ch", seq); });
      ASSERT_TRUE(s) << s.error().text();
    }
    EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 3u);
    EXPECT_EQ(fileMode(path), 0600u);
    // The check is on the name itself: a plain exists follows links and would report a dangling
    // link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    // Writing through the planted link would have changed this file, and through the dangling one
    // would have created "nowhere".
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

TEST(State, UnknownKeysAreIgnored) {
  TempDir dir;
  writeFile(dir / "s.json", R"({"version":2,"accepted":{"ch":12}})");
  EXPECT_EQ(OpenState(dir / "s.json")->HighestAccepted("ch"), 12u);
}

// Nesting beyond the readers' bound damages the file like a syntax error does.
TEST(State, NestingBeyondTheBoundIsDamage) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // The extra member is one the state does not use, but its nesting counts all the same. The
  // object around it takes one level, so kMaxJsonDepth - 1 arrays just fit and kMaxJsonDepth
  // arrays are one level too many.
  auto withExtra = [](std::size_t depth) {
    return R"({"accepted":{"ch":12},"extra":)" + test::nestedArrays(depth) + "}";
  };
  writeFile(path, withExtra(jsonf::kMaxJsonDepth - 1));
  EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 12u);
  writeFile(path, withExtra(jsonf::kMaxJsonDepth));
  EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 0u);
}

TEST(State, FailedSaveKeepsTheOldFileAndTheRaisedValueInMemory) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto state = OpenState(path);
  ASSERT_TRUE(state->Accept("ch", 1));
  const std::string before = readFile(path);
  // A folder in the way of the temporary file makes the write fail after the old file
  // would have been deleted by a delete-then-rename save.
  fs::create_directories(path + ".tmp/blocker");
  auto s = state->Accept("ch", 2);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().sysErrno(), 0);
  EXPECT_EQ(readFile(path), before);
  // Memory and file now differ on purpose: this State goes on refusing to count 1 as the highest,
  // while a newly opened one knows only what was saved.
  EXPECT_EQ(state->HighestAccepted("ch"), 2u);
  EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 1u);
}

TEST(State, FailedRenameIsReportedAsSaveState) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // The obstacle is at the final name, so the temporary file can be written and only the last step
  // fails. The error text tells that step from the earlier ones, and the temporary file must be
  // cleaned up after it.
  fs::create_directories(path + "/occupied");  // rename over a non-empty folder fails
  auto state = OpenState(path);
  auto s = state->Accept("ch", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("save state: rename ")) << s.error().text();
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(State, ConcurrentAcceptsKeepTheHighest) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto state = OpenState(path);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread t offers i * 4 + t, so the four threads cover 4 to 203 with no number twice; the
    // highest is 50 * 4 + 3 = 203. Many calls find a higher value already there and write nothing.
    threads.emplace_back([&state, t] {
      for (std::uint64_t i = 1; i <= 50; ++i) (void)state->Accept("ch", i * 4 + static_cast<std::uint64_t>(t));
    });
  }
  // Destroying a jthread joins it, so all saves have ended before the values are read.
  threads.clear();
  EXPECT_EQ(state->HighestAccepted("ch"), 203u);
  EXPECT_EQ(OpenState(path)->HighestAccepted("ch"), 203u);
}

using Accepted = std::map<std::string, std::uint64_t>;

// The accepted object of the state file at path.
Accepted acceptedInFile(const std::string& path) {
  Accepted out;
  const nlohmann::json doc = nlohmann::json::parse(readFile(path));
  for (const auto& [key, value] : doc.at("accepted").items()) {
    out[key] = value.get<std::uint64_t>();
  }
  return out;
}

std::string stateFileOf(const Accepted& accepted) {
  nlohmann::json doc;
  // Needed for an empty map: the loop then adds nothing, and without this line the document would
  // be written as null instead of an object with an empty "accepted".
  doc["accepted"] = nlohmann::json::object();
  for (const auto& [key, value] : accepted) doc["accepted"][key] = value;
  return doc.dump();
}

// Two launchers on one folder, each with the state it read at its start: the one that saves
// later must keep what the other saved, for the release and the content watermark alike.
TEST(State, ASaveNeverLowersWhatTheFileHoldsAndTakesItsHigherValuesOver) {
  // In the first case both sides read 1 and the other saves 5. This side still holds 1, so 3 looks
  // like a raise and it goes on to save; only re-reading the file stops it from writing 3 over the
  // 5. In the last case the file was set back to 2, and accepting "x" also writes the remembered 8
  // for "ch", as a save covers every key.
  struct Case {
    const char* name;
    Accepted initial;
    std::vector<std::pair<std::string, std::uint64_t>> otherAccepts;
    std::optional<Accepted> thenFileHolds;  // the file rewritten by hand after the other's saves
    std::pair<std::string, std::uint64_t> thisAccepts;
    Accepted want;  // in the file and in this launcher's state afterwards
  } cases[] = {
      {"older release after a newer one", {{"ch", 1}}, {{"ch", 5}}, {}, {"ch", 3}, {{"ch", 5}}},
      {"older content after newer content",
       {{"content:ch", 1}},
       {{"content:ch", 5}},
       {},
       {"content:ch", 3},
       {{"content:ch", 5}}},
      {"this one raises one key, the other raised both",
       {{"ch", 1}, {"content:ch", 1}},
       {{"ch", 5}, {"content:ch", 9}},
       {},
       {"ch", 7},
       {{"ch", 7}, {"content:ch", 9}}},
      {"a key that only the other knows survives", {}, {{"other-ch", 4}}, {}, {"ch", 2}, {{"ch", 2}, {"other-ch", 4}}},
      {"a file set back by hand is raised again",
       {{"ch", 8}},
       {},
       Accepted{{"ch", 2}},
       {"x", 3},
       {{"ch", 8}, {"x", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "root/.vylauncher/state.json";
    writeFile(path, stateFileOf(c.initial));
    // Both are opened before either accepts, so the earlier one does not know what the other
    // saves.
    auto earlier = OpenState(path);
    auto other = OpenState(path);
    for (const auto& [key, seq] : c.otherAccepts) ASSERT_TRUE(other->Accept(key, seq));
    if (c.thenFileHolds) writeFile(path, stateFileOf(*c.thenFileHolds));
    auto s = earlier->Accept(c.thisAccepts.first, c.thisAccepts.second);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(acceptedInFile(path), c.want);
    // The caller must see the merged values too, or it would go on judging downgrades by its own
    // lower number.
    for (const auto& [key, value] : c.want) EXPECT_EQ(earlier->HighestAccepted(key), value) << key;
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(State, RefreshRaisesFromTheFileAndNeverLowers) {
  // The state always starts with "ch" at 5 and "content:ch" at 4. In the first case the new file
  // lacks "content:ch", and the 4 must stay: a key absent from the file is not a reset.
  struct Case {
    const char* name;
    std::optional<std::string> fileBecomes;  // nullopt: deleted
    Accepted want;
  } cases[] = {
      {"raised by another launcher", stateFileOf({{"ch", 9}, {"new", 2}}), {{"ch", 9}, {"content:ch", 4}, {"new", 2}}},
      {"set back", stateFileOf({{"ch", 1}, {"content:ch", 1}}), {{"ch", 5}, {"content:ch", 4}}},
      {"damaged", std::string("{\"accepted\":"), {{"ch", 5}, {"content:ch", 4}}},
      {"deleted", std::nullopt, {{"ch", 5}, {"content:ch", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    writeFile(path, stateFileOf({{"ch", 5}, {"content:ch", 4}}));
    auto state = OpenState(path);
    if (c.fileBecomes) {
      writeFile(path, *c.fileBecomes);
    } else {
      fs::remove(path);
    }
    state->Refresh();
    for (const auto& [key, value] : c.want) EXPECT_EQ(state->HighestAccepted(key), value) << key;
  }
}

// The file is read after the lock is taken: a save that another launcher finishes while this
// one waits for the lock is seen and kept.
TEST(State, SaveWaitsForTheFileLockAndReadsTheFileAfterIt) {
  TempDir dir;
  const std::string path = dir / "state.json";
  writeFile(path, stateFileOf({{"ch", 1}}));
  auto state = OpenState(path);
  // Stands in for another launcher in the middle of its save. The outer value tells that the call
  // worked, the inner one that the lock was obtained.
  auto held = tryLockFile(path + ".lock");
  ASSERT_TRUE(held && *held);
  Status saved;
  std::jthread saver([&] { saved = state->Accept("ch", 3); });
  // Gives the saver time to reach the lock. If it is slower than this the test still passes, as it
  // then finds the 9 anyway; the pause only makes the waiting case likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writeFile(path, stateFileOf({{"ch", 9}}));  // the other launcher's save
  // The 9 must be in place before the lock is released. A save that had read the file before
  // waiting would know only 1 and write 3 over it.
  held->reset();
  saver.join();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(acceptedInFile(path), (Accepted{{"ch", 9}}));
  EXPECT_EQ(state->HighestAccepted("ch"), 9u);
}

TEST(State, ALockFileThatCannotBeOpenedFailsTheSave) {
  TempDir dir;
  const std::string path = dir / "state.json";
  writeFile(path, stateFileOf({{"ch", 1}}));
  // A folder cannot be opened for writing, which gives EISDIR. The save has to stop there: going
  // on without the lock could overwrite another launcher's save. The file therefore keeps 1 while
  // memory holds 2.
  fs::create_directory(path + ".lock");
  auto state = OpenState(path);
  auto s = state->Accept("ch", 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EISDIR);
  EXPECT_EQ(s.error().text(), "save state: open " + path + ".lock: " + std::strerror(EISDIR));
  EXPECT_EQ(acceptedInFile(path), (Accepted{{"ch", 1}}));
  EXPECT_EQ(state->HighestAccepted("ch"), 2u);
}

// Real processes: each opens the state before the other saves, as two launchers started
// together do, and the older acceptance comes last.
TEST(State, AnOlderAcceptanceInAnotherProcessNeverLowersTheFile) {
  for (const char* key : {"ch", "content:ch"}) {
    SCOPED_TRACE(key);
    TempDir dir;
    const std::string path = dir / "state.json";
    writeFile(path, stateFileOf({{"ch", 1}, {"content:ch", 1}}));
    // The newer process finds its go file at once, whereas the older one has to wait until
    // "go-older" is written further down.
    writeFile(dir / "go-newer", "");
    test::BackgroundProgram older(VY_LOCK_TOOL_EXE, {"accept", path, dir / "go-older", key, "2"}, dir / "older.out",
                                  dir / "older.err");
    // Once this line is out, the older process has read the file with 1 in it. Starting the newer
    // one earlier could let the older read 3 and leave nothing to merge.
    ASSERT_TRUE(older.awaitOut("opened\n")) << older.err();
    test::BackgroundProgram newer(VY_LOCK_TOOL_EXE, {"accept", path, dir / "go-newer", key, "3"}, dir / "newer.out",
                                  dir / "newer.err");
    const test::ToolRun n = newer.wait();
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(n.out, "opened\nhighest 3\n");
    writeFile(dir / "go-older", "");
    const test::ToolRun o = older.wait();
    ASSERT_EQ(o.status, 0) << o.err;
    // The older launcher is told the higher value it found.
    EXPECT_EQ(o.out, "opened\nhighest 3\n");
    Accepted want = {{"ch", 1}, {"content:ch", 1}};
    // Only the raised key may change; the other must still be 1 after two processes have rewritten
    // the file.
    want[key] = 3;
    EXPECT_EQ(acceptedInFile(path), want);
  }
}

// Several processes raise one key in interleaved steps, each knowing only its own: read at
// any moment, the file never goes down, and it ends at the highest of all.
TEST(State, ProcessesSavingAtOnceNeverLowerTheFile) {
  TempDir dir;
  const std::string path = dir / "state.json";
  constexpr std::uint64_t kProcesses = 4, kSteps = 40;
  std::vector<std::unique_ptr<test::BackgroundProgram>> savers;
  for (std::uint64_t p = 1; p <= kProcesses; ++p) {
    std::vector<std::string> args = {"accept", path, dir / "go", "ch"};
    // Process p offers p, p + 4, p + 8 and so on: the first runs from 1 to 157, the fourth from 4
    // to 160. Together they offer each number from 1 to 160 once, so the end value is 4 * 40.
    for (std::uint64_t i = 0; i < kSteps; ++i) args.push_back(std::to_string(p + i * kProcesses));
    savers.push_back(std::make_unique<test::BackgroundProgram>(VY_LOCK_TOOL_EXE, args,
                                                               dir / ("saver" + std::to_string(p) + ".out"),
                                                               dir / ("saver" + std::to_string(p) + ".err")));
  }
  // All of them have opened the state before the go file appears, so none starts with a value
  // another has saved.
  for (auto& s : savers) ASSERT_TRUE(s->awaitOut("opened\n")) << s->err();
  std::atomic<bool> done = false;
  std::vector<std::uint64_t> decreases;
  std::jthread watcher([&] {
    std::uint64_t last = 0;
    while (!done) {
      // A missing file reads as 0, which is no decrease before the first save. A half-written one
      // would read as 0 as well, so this also checks that a save replaces the file in one step.
      const std::uint64_t now = OpenState(path)->HighestAccepted("ch");
      if (now < last) decreases.push_back(now);
      last = std::max(last, now);
    }
  });
  writeFile(dir / "go", "");
  for (auto& s : savers) {
    const test::ToolRun r = s->wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  done = true;
  // The list of decreases belongs to the watcher thread until it has been joined; only then may it
  // be read here.
  watcher.join();
  EXPECT_TRUE(decreases.empty()) << "the file went down to " << decreases.front();
  EXPECT_EQ(acceptedInFile(path), (Accepted{{"ch", kProcesses * kSteps}}));
}

}  // namespace
}  // namespace vy::core
