// Attacks on the update, run through the built launcher as a player runs it. Every row starts
// from a folder that holds release #5, lets the loopback servers answer the next update in
// some hostile way, and checks the exit status, the exact text the player reads, what became
// of the watermark, the saved release and the game files, and which requests were made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/key_document.h"
#include "launcher/core/store/partial_file.h"
#include "tests/support/background_program.h"
#include "tests/support/delta_objects.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/key_signing.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;

constexpr const char* kChannel = VY_TEST_CHANNEL;
const std::string kRefused =
    "\nThe update could not be verified as genuine and was refused.\n"
    "This can mean your connection is being intercepted \u2014 do not continue on an untrusted network.\n";
const std::string kDowngrade =
    "\nThe server offered an older release than you already have; it was refused as a downgrade.\n";
constexpr std::uint64_t kHuge = 18446744073709551615u;
constexpr std::int64_t kMiB = 1024 * 1024;

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

// The game files of a release, by path. The largest file is downloaded first.
using Files = std::map<std::string, std::string>;

Files filesOf(std::uint64_t sequence) {
  Files f = {{"bin/game", "#!/bin/sh\necho game\n"},
             {"data/core.pak", std::string(3000, 'c')},
             {"readme.txt", "welcome to the realm\n"}};
  if (sequence != 5) {
    f["data/core.pak"] = std::string(3000, static_cast<char>('d' + sequence % 20));
    f["readme.txt"] = fmt::format("release {}\n", sequence);
  }
  return f;
}

const std::string kPak = "data/core.pak";

nlohmann::json releaseDoc(std::uint64_t sequence, const Files& files, const std::string& channel = kChannel) {
  nlohmann::json r = {{"channel", channel}, {"sequence", sequence}, {"issued", "2026-01-01T00:00:00Z"}};
  r["files"] = nlohmann::json::array();
  for (const auto& [path, bytes] : files) {
    r["files"].push_back({{"path", path},
                          {"size", bytes.size()},
                          {"sha256", hashOf(bytes)},
                          {"critical", path != "readme.txt"},
                          {"executable", path == "bin/game"}});
  }
  r["launch"] = {{"exe", "bin/game"}};
  return r;
}

// What the row leaves behind, compared with what it found.
struct Snapshot {
  // The digest of every file outside .vylauncher, the launcher included: digests, so that a
  // failure prints short lines.
  Files game;
  std::optional<std::string> state, saved;
  bool operator==(const Snapshot&) const = default;
};

std::optional<std::string> readIfThere(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return test::readFile(path);
}

// Each server's requests as their decoded paths, in order.
using Requests = std::vector<std::string>;

enum class Build { Plain, Mirror };
enum class After { Unchanged, Applied };

class Row;
using Attack = std::function<void(Row&)>;

struct Case {
  const char* name;
  Build build;
  Attack attack;
  int status;
  std::string err = {};  // exactly; "{game}" stands for the row's game folder
  std::string outTail;   // the end of standard output
  After after;
  std::uint64_t sequence = 0;          // Applied: the release now in the folder and the watermark
  Requests primary = {}, mirror = {};  // made by the attacked run, after the one that installed #5
  std::string outHas = {};             // also somewhere in standard output
  // The launcher's own peak memory stays below this: some 30 MiB for an update of release #6;
  // an envelope is read whole, up to its limit of 64 MiB.
  long peakMiB = 64;
  Attack verify = {};  // further checks after the attacked run
};

// One row's folder and servers.
class Row {
 public:
  Row(const test::TempDir& dir, const std::string& name, const sign::KeyPair& key) : folder_(dir / name), key_(key) {
    for (const char* d : {"home", "tmp", "xdg", "scratch"}) fs::create_directories(folder_ + "/" + d);
    game_ = folder_ + "/game";
    fs::create_directories(game_);
    exe_ = game_ + "/vylauncher";
    fs::copy_file(VY_E2E_ATTACK_LAUNCHER_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    primary_.emplace(HttpServer::Options{.Port = VY_E2E_ATTACK_PRIMARY_PORT});
#ifdef VY_E2E_ATTACK_MIRROR_PORT
    mirror_.emplace(HttpServer::Options{.Port = VY_E2E_ATTACK_MIRROR_PORT});
#endif
  }

  test::ToolRun run(const std::string& word = "update") {
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + folder_ + "/home",
                                          "TMPDIR=" + folder_ + "/tmp", "XDG_CONFIG_HOME=" + folder_ + "/xdg"};
    return test::runMeasured(VY_PEAK_MEMORY_EXE, exe_, {word}, scratch_, env);
  }

  // Paths on the primary ("") or under the mirror's own path ("/mirror").
  static std::string releasePath(const std::string& base = "") { return base + "/v1/" + kChannel + "/release"; }
  static std::string filePath(const std::string& rel, const std::string& base = "") {
    return base + "/files/" + kChannel + "/" + rel;
  }

  std::string envelope(const nlohmann::json& doc) const { return test::signEnvelopeJson(key_, doc.dump()); }

  // Serves a release and its files on the primary and, in a mirror build, the mirror too.
  void offer(const nlohmann::json& doc, const Files& files) { offerEnvelope(envelope(doc), files); }
  void offer(std::uint64_t sequence) { offer(releaseDoc(sequence, filesOf(sequence)), filesOf(sequence)); }
  void offerEnvelope(const std::string& env, const Files& files) {
    for (auto [server, base] : bases()) {
      server->serve(releasePath(base), test::ok(env));
      for (const auto& [path, bytes] : files) server->serve(filePath(path, base), test::ok(bytes));
    }
  }

  // The launcher runs under name from now on, as the copy a hand-off places is named.
  void renameLauncher(const std::string& name) {
    const std::string to = game_ + "/" + name;
    fs::rename(exe_, to);
    exe_ = to;
    launcher_ = name;
  }
  const std::string& launcherName() const { return launcher_; }
  std::string launcherBytes() const { return test::readFile(exe_); }

  // The key the row signs its releases with.
  const sign::KeyPair& key() const { return key_; }
  HttpServer& primary() { return *primary_; }
  [[nodiscard]] bool primaryUp() const { return primary_.has_value(); }
  HttpServer& mirror() { return *mirror_; }
  [[nodiscard]] bool hasMirror() const { return mirror_.has_value(); }
  // Nothing listens on the primary's port any more.
  void primaryDown() { primary_.reset(); }

  // Installs a release with a healthy run, and takes it as the row's starting point.
  void installed(std::uint64_t sequence) {
    offer(sequence);
    const test::ToolRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rebase();
  }
  void rebase() {
    before_ = snapshot();
    primarySeen_ = primary_ ? primary_->requests().size() : 0;
    mirrorSeen_ = mirror_ ? mirror_->requests().size() : 0;
  }

  Snapshot snapshot() const {
    Snapshot s;
    const fs::path root(game_);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vylauncher") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file())
        s.game[fs::relative(it->path(), root).generic_string()] = hashOf(test::readFile(it->path()));
    }
    s.state = readIfThere(statePath());
    s.saved = readIfThere(game_ + "/.vylauncher/release.json");
    return s;
  }
  const Snapshot& before() const { return before_; }

  Requests primaryRequests() const { return since(primary_ ? primary_->requests() : seen{}, primarySeen_); }
  Requests mirrorRequests() const { return since(mirror_ ? mirror_->requests() : seen{}, mirrorSeen_); }

  std::string statePath() const { return game_ + "/.vylauncher/state.json"; }
  const std::string& game() const { return game_; }
  // The row's own folder, beside the game folder.
  const std::string& folder() const { return folder_; }

 private:
  using seen = std::vector<test::SeenRequest>;
  static Requests since(const seen& all, size_t from) {
    Requests out;
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].Path);
    return out;
  }
  std::vector<std::pair<HttpServer*, std::string>> bases() {
    std::vector<std::pair<HttpServer*, std::string>> out;
    if (primary_) out.emplace_back(&*primary_, "");
    if (mirror_) out.emplace_back(&*mirror_, "/mirror");
    return out;
  }

  std::string folder_, game_, exe_;
  std::string launcher_ = "vylauncher";
  test::TempDir scratch_;
  const sign::KeyPair& key_;
  std::optional<HttpServer> primary_, mirror_;
  Snapshot before_;
  size_t primarySeen_ = 0, mirrorSeen_ = 0;
};

// The sequence of a saved release copy (an envelope).
std::uint64_t savedSequence(const std::string& envelopeJson) {
  const auto env = nlohmann::json::parse(envelopeJson);
  const auto doc = core::base64Decode(env.at("release").get<std::string>());
  if (!doc) return 0;
  return nlohmann::json::parse(core::asText(*doc)).at("sequence").get<std::uint64_t>();
}

std::uint64_t watermark(const std::string& stateJson) {
  return nlohmann::json::parse(stateJson).at("accepted").at(kChannel).get<std::uint64_t>();
}

Reply withBody(std::string body, test::BodyForm form = test::BodyForm::Length) {
  return test::ok(std::move(body), form);
}
Reply filled(std::string body, std::size_t to, test::BodyForm form = test::BodyForm::Length) {
  Reply r = test::ok(std::move(body), form);
  r.FillTo = to;
  return r;
}

// 512 MiB of zeros in about 2 MiB, made once and only by the rows that use it.
const Reply& gzipBomb() {
  static const Reply bomb = [] {
    Reply r = test::ok(test::gzipZeros(std::size_t{512} << 20));
    r.Headers = {{"Content-Encoding", "gzip"}};
    return r;
  }();
  return bomb;
}

std::string mismatch(const std::string& got, const std::string& want) {
  return fmt::format("\nError: {}: hash mismatch (got {}, want {})\n", kPak, hashOf(got).substr(0, 12),
                     hashOf(want).substr(0, 12));
}

// A sound piece index of the largest size a release may name: a file of 16 GiB in pieces of
// the smallest size allowed, some 151 MB.
std::string largestIndexDoc() {
  constexpr std::uint64_t kFile = std::uint64_t{16} << 30;
  constexpr std::uint32_t kPiece = 4096;
  constexpr std::uint64_t kCount = kFile / kPiece;
  std::string doc(32 + 36 * kCount, '\0');
  const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) doc[at + i] = static_cast<char>(v >> (8 * i));
  };
  doc.replace(0, 4, "VYPI");
  put(4, 1, 4);
  put(8, kPiece, 4);
  put(12, kPiece, 4);
  put(16, 2 * kPiece, 4);
  put(20, kFile, 8);
  put(28, kCount, 4);
  for (std::uint64_t i = 0; i < kCount; ++i) put(32 + 36 * i, kPiece, 4);
  return doc;
}

class LauncherAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sign::loadPrivateKey(VY_E2E_KEY_FILE);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
  }

  void runTable(Build only);

  test::TempDir dir_;
  sign::KeyPair key_;
};

// The rows of one launcher build: each build's rows run in a test program of their own, on
// ports of their own, so that the two halves run side by side.
void LauncherAttacks::runTable(Build only) {
  const Files six = filesOf(6);
  const std::string pak6 = six.at(kPak);
  const std::string rel = Row::releasePath(), mrel = Row::releasePath("/mirror");
  const std::string pak = Row::filePath(kPak), mpak = Row::filePath(kPak, "/mirror");
  const std::string readme = Row::filePath("readme.txt"), mreadme = Row::filePath("readme.txt", "/mirror");
  const sign::KeyPair stranger = test::newKey();
  const std::string checking = "\n== checking ==\n";
  const std::string firstFile = "  [1/2] data/core.pak [critical]\n";
  const std::string complete = "\nupdate complete.\n";

  // Release #6 with one file served otherwise, from the base that is up.
  const auto sixWithPak = [&](Reply pakReply) {
    return [=](Row& row) {
      row.offer(6);
      if (row.primaryUp()) row.primary().serve(Row::filePath(kPak), pakReply);
      if (row.hasMirror()) row.mirror().serve(Row::filePath(kPak, "/mirror"), pakReply);
    };
  };
  const auto mirrorOnly = [](const Attack& then) {
    return [=](Row& row) {
      row.primaryDown();
      then(row);
    };
  };
  // An envelope of #6 changed after signing.
  const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    return [=](Row& row) {
      nlohmann::json e = nlohmann::json::parse(row.envelope(releaseDoc(6, six)));
      edit(e);
      row.offerEnvelope(e.dump(), six);
    };
  };
  const auto releaseReply = [&](Reply r) {
    return [=](Row& row) {
      row.offer(6);
      row.primary().serve(Row::releasePath(), r);
    };
  };
  const auto bombed = [](const std::string& path) {
    return [=](Row& row) {
      row.offer(6);
      row.primary().serve(path, gzipBomb());
    };
  };
  const auto stalledAfterHeaders = [](std::string body) {
    Reply r = test::ok(std::move(body));
    r.StallAfterHeaders = std::chrono::seconds(1);
    return r;
  };
  // One byte a second; the server gives up after a few so that the row ends quickly.
  // A byte a second until the launcher's stall watch gives the transfer up (15 s).
  const auto trickled = [](std::string body) {
    Reply r = test::ok(std::move(body));
    r.PieceBytes = 1;
    r.PieceDelay = std::chrono::seconds(1);
    return r;
  };
  const std::string longer = pak6 + "!", shorter = pak6.substr(0, 2999), other(3000, 'x');
  const std::string tooLarge = fmt::format("\nError: download {}: server sent more than the signed 3000 bytes\n", kPak);
  const std::string tooShort = fmt::format("\nError: {}: got 2999 bytes, release says 3000\n", kPak);
  const std::string releaseTooLarge = "\nError: release exceeds 64 MiB\n";
  // 25 folders of 200 bytes: some 5000 bytes, beyond the path limit of Linux and macOS alike.
  const std::string longRel = [] {
    std::string p;
    for (int i = 0; i < 25; ++i) p += std::string(200, static_cast<char>('a' + i)) + "/";
    return p + "deep.txt";
  }();
  // What the linked launcher folder held before the attacked run.
  const auto linkedAside = std::make_shared<std::map<std::string, std::string>>();
  // Made as they are sent, so that the test process does not hold them for every row.
  const auto endlessRelease = [](test::BodyForm form) {
    return [form](Row& row) {
      row.offer(6);
      Reply r = withBody("", form);
      r.FillTo = 1024 * kMiB;
      row.primary().serve(Row::releasePath(), r);
    };
  };

  // The launcher, renamed to the copy's name, becomes a file of release #6 (with other bytes
  // first, when it is to replace itself) and is installed; release #7 then drops it.
  const auto launcherDropped = [&](bool selfUpdate) {
    return [=](Row& row) {
      row.renameLauncher("BrimwalLauncher");
      std::string launcher = row.launcherBytes();
      if (selfUpdate) launcher += "\nrelease 6";
      Files withLauncher = filesOf(6);
      withLauncher[row.launcherName()] = launcher;
      nlohmann::json doc = releaseDoc(6, withLauncher);
      for (auto& f : doc["files"]) f["executable"] = f["executable"].get<bool>() || f["path"] == row.launcherName();
      row.offer(doc, withLauncher);
      for (int run = 0; run < (selfUpdate ? 2 : 1); ++run) {
        const test::ToolRun r = row.run();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
      }
      ASSERT_EQ(row.launcherBytes(), launcher);
      ASSERT_EQ(savedSequence(test::readFile(row.game() + "/.vylauncher/release.json")), 6u);
      row.rebase();
      row.offer(7);
    };
  };
  const std::string keptLauncher =
      "\n  kept BrimwalLauncher: the release no longer lists it, but it is the launcher that is running\n";
  Reply hugeHeader = test::ok("");
  hugeHeader.Headers = {{"X-Huge", std::string(kMiB, 'h')}};
  const std::string headersTooLarge =
      "the server's response headers exceed the limit of 100 KB a line and 256 KB in all";
  const auto withHugeHeader = [&](const std::string& path) {
    return [=](Row& row) {
      row.offer(6);
      Reply r = hugeHeader;
      r.Body = path == Row::releasePath() ? row.envelope(releaseDoc(6, six)) : pak6;
      row.primary().serve(path, r);
    };
  };

  const Case cases[] = {
      // A file whose bytes differ from its signed hash: tried three times, never installed.
      {.name = "other bytes of the same size",
       .build = Build::Plain,
       .attack = sixWithPak(withBody(other)),
       .status = 1,
       .err = mismatch(other, pak6),
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      {.name = "one byte longer",
       .build = Build::Plain,
       .attack = sixWithPak(withBody(longer)),
       .status = 1,
       .err = tooLarge,
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      {.name = "one byte shorter",
       .build = Build::Plain,
       .attack = sixWithPak(withBody(shorter)),
       .status = 1,
       .err = tooShort,
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      {.name = "other bytes from a mirror",
       .build = Build::Mirror,
       .attack = mirrorOnly(sixWithPak(withBody(other))),
       .status = 1,
       .err = mismatch(other, pak6),
       .outTail = firstFile,
       .after = After::Unchanged,
       .mirror = {mrel, mpak, mpak, mpak}},
      {.name = "longer from a mirror",
       .build = Build::Mirror,
       .attack = mirrorOnly(sixWithPak(withBody(longer))),
       .status = 1,
       .err = tooLarge,
       .outTail = firstFile,
       .after = After::Unchanged,
       .mirror = {mrel, mpak, mpak, mpak}},
      {.name = "shorter from a mirror",
       .build = Build::Mirror,
       .attack = mirrorOnly(sixWithPak(withBody(shorter))),
       .status = 1,
       .err = tooShort,
       .outTail = firstFile,
       .after = After::Unchanged,
       .mirror = {mrel, mpak, mpak, mpak}},

      // Envelopes that are not what the operators signed.
      {.name = "unsigned",
       .build = Build::Plain,
       .attack = edited([](nlohmann::json& e) { e.erase("sig"); }),
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "empty signature",
       .build = Build::Plain,
       .attack = edited([](nlohmann::json& e) { e["sig"] = ""; }),
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "unknown key",
       .build = Build::Plain,
       .attack = [&](Row& row) { row.offerEnvelope(test::signEnvelopeJson(stranger, releaseDoc(6, six).dump()), six); },
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "key id of the trusted key, signed by another",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             nlohmann::json e = nlohmann::json::parse(test::signEnvelopeJson(stranger, releaseDoc(6, six).dump()));
             e["key_id"] = nlohmann::json::parse(row.envelope(releaseDoc(6, six)))["key_id"];
             row.offerEnvelope(e.dump(), six);
           },
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "bad signature",
       .build = Build::Plain,
       .attack = edited([&](nlohmann::json& e) {
         e["sig"] = nlohmann::json::parse(test::signEnvelopeJson(key_, releaseDoc(7, six).dump()))["sig"];
       }),
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "release re-encoded with other spacing",
       .build = Build::Plain,
       .attack = edited(
           [&](nlohmann::json& e) { e["release"] = core::base64Encode(core::asBytes(releaseDoc(6, six).dump(1))); }),
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "release base64 without its padding",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             nlohmann::json doc = releaseDoc(6, six);
             doc["notes"] = "";
             while (doc.dump().size() % 3 == 0) doc["notes"] = doc["notes"].get<std::string>() + "x";
             nlohmann::json e = nlohmann::json::parse(row.envelope(doc));
             std::string b = e["release"];
             while (b.ends_with('=')) b.pop_back();
             e["release"] = b;
             row.offerEnvelope(e.dump(), six);
           },
       .status = 1,
       .err = "\nError: release document is malformed: release is not base64\n",
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "signed for another channel",
       .build = Build::Plain,
       .attack = [&](Row& row) { row.offer(releaseDoc(6, six, "other-channel"), six); },
       .status = 1,
       .err = "\nThe server's release is for a different client than this launcher expects.\n",
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      // Only the signed bytes count: the envelope around them may be written any way.
      {.name = "envelope re-indented, signed bytes intact",
       .build = Build::Plain,
       .attack =
           [&](Row& row) { row.offerEnvelope(nlohmann::json::parse(row.envelope(releaseDoc(6, six))).dump(4), six); },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel, pak, readme}},

      // Rollback.
      {.name = "sequence one lower",
       .build = Build::Plain,
       .attack = [](Row& row) { row.offer(4); },
       .status = 6,
       .err = kDowngrade,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "the same sequence: nothing to do",
       .build = Build::Plain,
       .attack = [](Row& row) { row.offer(5); },
       .status = 0,
       .outTail = "all 3 files are current\n\n== verifying ==\n\n== ready ==\n" + complete,
       .after = After::Unchanged,
       .primary = {rel}},
      {.name = "a huge sequence, then a normal one",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             row.offer(kHuge);
             const test::ToolRun huge = row.run();
             ASSERT_EQ(huge.status, 0) << huge.err;
             ASSERT_EQ(watermark(test::readFile(row.statePath())), kHuge);
             row.rebase();
             row.offer(6);
           },
       .status = 6,
       .err = kDowngrade,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      // The watermark lives in the player's folder: without it, any release the operators
      // ever signed is accepted again, and the file comes back holding that one.
      {.name = "state file deleted, then an older release",
       .build = Build::Plain,
       .attack =
           [](Row& row) {
             fs::remove(row.statePath());
             row.rebase();
             row.offer(4);
           },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 4,
       .primary = {rel, pak, readme}},
      {.name = "state file damaged, then an older release",
       .build = Build::Plain,
       .attack =
           [](Row& row) {
             test::writeFile(row.statePath(), "{\"accepted\": {\"" + std::string(kChannel) + "\": 5");
             row.rebase();
             row.offer(4);
           },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 4,
       .primary = {rel, pak, readme}},

      // Freeze: a release past its time is still applied, with a warning.
      {.name = "expired release",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             nlohmann::json doc = releaseDoc(6, six);
             doc["valid_until"] = "2026-01-02T00:00:00Z";
             row.offer(doc, six);
           },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel, pak, readme},
       .outHas = "\n  warning: release #6 was due to be replaced by 2026-01-02; the server may be out of date or your "
                 "connection held back\n"},

      // Endless data: nothing is read past a limit, whatever the transfer form.
      {.name = "release envelope of a GiB, declared length",
       .build = Build::Plain,
       .attack = endlessRelease(test::BodyForm::Length),
       .status = 1,
       .err = releaseTooLarge,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel},
       .peakMiB = 200},
      {.name = "release envelope of a GiB, chunked",
       .build = Build::Plain,
       .attack = endlessRelease(test::BodyForm::Chunked),
       .status = 1,
       .err = releaseTooLarge,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel},
       .peakMiB = 200},
      {.name = "release envelope gzip bomb",
       .build = Build::Plain,
       .attack = bombed(rel),
       .status = 1,
       .err = releaseTooLarge,
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel},
       .peakMiB = 200},
      {.name = "game file of a GiB, declared length",
       .build = Build::Plain,
       .attack = sixWithPak(filled(pak6, 1024 * kMiB)),
       .status = 1,
       .err = tooLarge,
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      {.name = "game file of a GiB, chunked",
       .build = Build::Plain,
       .attack = sixWithPak(filled(pak6, 1024 * kMiB, test::BodyForm::Chunked)),
       .status = 1,
       .err = tooLarge,
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      {.name = "game file gzip bomb",
       .build = Build::Plain,
       .attack = bombed(pak),
       .status = 1,
       .err = tooLarge,
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},

      // Slow retrieval: a base that holds a body back loses the request to the next one.
      {.name = "release stops after the headers",
       .build = Build::Mirror,
       .attack = releaseReply(stalledAfterHeaders(releaseDoc(6, six).dump())),
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel},
       .mirror = {mrel, mpak, mreadme}},
      {.name = "release trickles a byte a second",
       .build = Build::Mirror,
       .attack = releaseReply(trickled(releaseDoc(6, six).dump())),
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel},
       .mirror = {mrel, mpak, mreadme}},
      {.name = "game file stops after the headers",
       .build = Build::Mirror,
       .attack =
           [&](Row& row) {
             row.offer(6);
             row.primary().serve(pak, stalledAfterHeaders(pak6));
           },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel, pak},
       .mirror = {mpak, mreadme}},
      {.name = "game file trickles a byte a second",
       .build = Build::Mirror,
       .attack =
           [&](Row& row) {
             row.offer(6);
             row.primary().serve(pak, trickled(pak6));
           },
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 6,
       .primary = {rel, pak},
       .mirror = {mpak, mreadme}},

      // Mix and match: the primary's release, and a file from the mirror that is some other
      // file (here the one release #5 had).
      {.name = "release from the primary, file bytes from a mirror",
       .build = Build::Mirror,
       .attack =
           [&](Row& row) {
             row.offer(6);
             Reply cut = test::ok(pak6);
             cut.CutAfter = 0;
             row.primary().serve(pak, cut);
             row.mirror().serve(mpak, test::ok(filesOf(5).at(kPak)));
           },
       .status = 1,
       .err = mismatch(filesOf(5).at(kPak), pak6),
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak},
       .mirror = {mpak, mpak}},

      // Malicious mirrors, with the primary down.
      {.name = "mirror serves a forged release",
       .build = Build::Mirror,
       .attack = mirrorOnly(
           [&](Row& row) { row.offerEnvelope(test::signEnvelopeJson(stranger, releaseDoc(6, six).dump()), six); }),
       .status = 6,
       .err = kRefused,
       .outTail = checking,
       .after = After::Unchanged,
       .mirror = {mrel}},
      {.name = "mirror serves a valid older release",
       .build = Build::Mirror,
       .attack = mirrorOnly([](Row& row) { row.offer(4); }),
       .status = 6,
       .err = kDowngrade,
       .outTail = checking,
       .after = After::Unchanged,
       .mirror = {mrel}},

      // A signed release naming the largest index allowed, for a file of 16 GiB: an index that
      // large is not read at all (decoded, it would cost twice its size), the file comes whole.
      {.name = "an index of 151 MB for a file of 16 GiB",
       .build = Build::Plain,
       .attack =
           [=](Row& row) {
             const std::string index = largestIndexDoc();
             nlohmann::json doc = releaseDoc(6, six);
             for (auto& file : doc["files"]) {
               if (file["path"] != kPak) continue;
               file["size"] = std::int64_t{16} << 30;
               file["chunks"] = {{"sha256", hashOf(index)}, {"size", index.size()}};
             }
             row.offer(doc, six);
             row.primary().serve("/indexes/" + hashOf(index), test::ok(index));
           },
       .status = 1,
       .err = fmt::format("\nError: {}: got 3000 bytes, release says {}\n", kPak, std::int64_t{16} << 30),
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
      // A file whose local path the system cannot open by name is refused before anything
      // is fetched, instead of being installed where no later check finds it.
      {.name = "a file path longer than the system allows",
       .build = Build::Plain,
       .attack =
           [=](Row& row) {
             Files f = six;
             f[longRel] = "deep\n";
             nlohmann::json doc = releaseDoc(6, f);
             for (auto& file : doc["files"]) {
               if (file["path"] == longRel) file["critical"] = false;
             }
             row.offer(doc, f);
           },
       .status = 1,
       .err = fmt::format(
           "\nError: release file \"{}\"\u2026 does not fit in the game folder: its path there would exceed "
           "the {} bytes this system allows\n",
           longRel.substr(0, 60), PATH_MAX - 1),
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel},
       // Only what would install it refuses the release: a check lists the file among the
       // plan's problems, a verify compares the critical files as ever.
       .verify =
           [=](Row& row) {
             const test::ToolRun checked = row.run("check");
             EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
             EXPECT_NE(checked.out.find(fmt::format("\n  ! {}: does not fit in the game folder: its path there would "
                                                    "exceed the {} bytes this system allows\n",
                                                    longRel, PATH_MAX - 1)),
                       std::string::npos)
                 << checked.out;
             EXPECT_TRUE(checked.out.ends_with("\nupdate available: 3 file(s), 2.9 KB.\n")) << checked.out;
             const test::ToolRun verified = row.run("verify");
             EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
             EXPECT_TRUE(verified.out.ends_with(
                 "TAMPERED \u2014 these critical files do not match the signed release:\n  data/core.pak\n"))
                 << verified.out;
           }},
      // A release that stops listing the running launcher: the player keeps a launcher.
      {.name = "release drops the running launcher",
       .build = Build::Plain,
       .attack = launcherDropped(false),
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 7,
       .primary = {rel, pak, readme},
       .outHas = keptLauncher},
      {.name = "release drops the launcher that just replaced itself",
       .build = Build::Plain,
       .attack = launcherDropped(true),
       .status = 0,
       .outTail = complete,
       .after = After::Applied,
       .sequence = 7,
       .primary = {rel, pak, readme},
       .outHas = keptLauncher},

      // Response headers of a MiB: refused, and said so.
      {.name = "release with a header of a MiB",
       .build = Build::Plain,
       .attack = withHugeHeader(rel),
       .status = 1,
       .err = fmt::format("\nError: fetch release: Get \"http://127.0.0.1:{}{}\": {}\n", VY_E2E_ATTACK_PRIMARY_PORT,
                          rel, headersTooLarge),
       .outTail = checking,
       .after = After::Unchanged,
       .primary = {rel}},
      // The launcher's folder moved elsewhere and linked back: nothing is written through the
      // link, and the folder it points at stays as it was.
      {.name = "the launcher's folder is a symbolic link",
       .build = Build::Plain,
       .attack =
           [=](Row& row) {
             const std::string aside = row.folder() + "/elsewhere";
             fs::rename(row.game() + "/.vylauncher", aside);
             fs::create_directory_symlink(aside, row.game() + "/.vylauncher");
             *linkedAside = test::treeOf(aside);
             row.rebase();
             row.offer(6);
           },
       .status = 1,
       .err = "\nError: lock the game folder: {game}/.vylauncher is a symbolic link\n",
       .outTail = checking,
       .after = After::Unchanged,
       .peakMiB = 150,
       .verify =
           [=](Row& row) {
             EXPECT_TRUE(fs::is_symlink(row.game() + "/.vylauncher"));
             EXPECT_EQ(test::treeOf(row.folder() + "/elsewhere"), *linkedAside);
           }},
      {.name = "game file with a header of a MiB",
       .build = Build::Plain,
       .attack = withHugeHeader(pak),
       .status = 1,
       .err = fmt::format("\nError: download {}: Get \"http://127.0.0.1:{}{}?sha256={}\": {}\n", kPak,
                          VY_E2E_ATTACK_PRIMARY_PORT, pak, hashOf(pak6), headersTooLarge),
       .outTail = firstFile,
       .after = After::Unchanged,
       .primary = {rel, pak, pak, pak}},
  };

  for (const Case& c : cases) {
    if (c.build != only) continue;
    SCOPED_TRACE(c.name);
    Row row(dir_, fmt::format("row-{}", &c - cases), key_);
    row.installed(5);
    ASSERT_EQ(watermark(*row.before().state), 5u);
    c.attack(row);
    if (HasFatalFailure()) return;

    const test::ToolRun r = row.run();
    EXPECT_EQ(r.status, c.status) << r.out;
    std::string err = c.err;
    if (const std::size_t at = err.find("{game}"); at != std::string::npos) err.replace(at, 6, row.game());
    EXPECT_EQ(r.err, err) << r.out;
    EXPECT_TRUE(r.out.starts_with("game folder: " + row.game() + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.outTail)) << r.out;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    // Neither a bomb nor an endless body is held whole.
    EXPECT_LT(r.maxRssKiB, c.peakMiB * 1024) << "KiB";

    const Snapshot now = row.snapshot();
    if (c.after == After::Unchanged) {
      EXPECT_EQ(now.state, row.before().state);
      EXPECT_EQ(now.saved, row.before().saved);
      EXPECT_EQ(now.game, row.before().game);
    } else {
      ASSERT_TRUE(now.state && now.saved);
      EXPECT_EQ(watermark(*now.state), c.sequence);
      EXPECT_EQ(savedSequence(*now.saved), c.sequence);
      Files want;
      for (const auto& [path, bytes] : filesOf(c.sequence)) want[path] = hashOf(bytes);
      want[row.launcherName()] = row.before().game.at(row.launcherName());
      EXPECT_EQ(now.game, want);
    }
    // Downloads run side by side, so the other file of the release may be asked for while the
    // attacked one fails, from whichever base was up then: the release's and the attacked
    // file's requests are compared exactly (in any order), the bystander only asked for once.
    const auto attacked = [&](Requests seen) {
      std::erase_if(seen, [&](const std::string& path) { return path == readme || path == mreadme; });
      std::sort(seen.begin(), seen.end());
      return seen;
    };
    EXPECT_EQ(attacked(row.primaryRequests()), attacked(c.primary));
    EXPECT_EQ(attacked(row.mirrorRequests()), attacked(c.mirror));
    const auto bystander = [&](const Requests& seen) {
      return std::count_if(seen.begin(), seen.end(),
                           [&](const std::string& path) { return path == readme || path == mreadme; });
    };
    EXPECT_LE(bystander(row.primaryRequests()) + bystander(row.mirrorRequests()), 1);
    if (c.verify) c.verify(row);

    // Whatever the row did, the player still has a launcher that starts.
    const test::ToolRun again = row.run("no-such-word");
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    EXPECT_EQ(again.err, "unknown command \"no-such-word\" (check | update | repair | verify | play)\n");
  }
}

#if defined(VY_E2E_ATTACK_ROOT_KEYS)
// The launcher with root keys runs the key-document table below only.
#elif defined(VY_E2E_ATTACK_MIRROR_PORT)
TEST_F(LauncherAttacks, ThroughALauncherWithAMirror) { runTable(Build::Mirror); }
#else
TEST_F(LauncherAttacks, ThroughALauncherWithoutAMirror) { runTable(Build::Plain); }
#endif

// Offline play: the realm out of reach, "play" starts the release this launcher accepted last,
// and nothing else. An attacker who blocks the network gets at most that release; one who
// answers, plants a release copy or changes a critical file gets today's refusal. Every row
// starts from release #5 installed by a healthy run; the game program leaves its launch token
// in a file outside the game folder, so that a row sees whether it started.
struct OfflineCase {
  const char* name;
  Build build;
  Attack attack;
  int status;
  std::string errStart;  // the start of standard error
  bool started;
  std::string errExact = {};  // when set, standard error exactly
  std::string errEnd = {};    // the end of standard error
  bool announced = false;     // the offline start was announced, then refused (when not started)
};

void offlineTable(const test::TempDir& dir, const sign::KeyPair& key, Build only) {
  const sign::KeyPair stranger = test::newKey();
  const std::string releaseURL = fmt::format("http://127.0.0.1:{}{}", VY_E2E_ATTACK_PRIMARY_PORT, Row::releasePath());
  const std::string refused = "\nError: fetch release: Get \"" + releaseURL + "\": ";
  const std::string cut = "\nError: read release: ";
  // The saved release copy replaced by another envelope, with the realm down.
  const auto planted = [](std::function<std::string(Row&)> envelope) {
    return [=](Row& row) {
      test::writeFile(row.game() + "/.vylauncher/release.json", envelope(row));
      row.primaryDown();
    };
  };
  const auto answered = [](Reply reply) { return [=](Row& row) { row.primary().serve(Row::releasePath(), reply); }; };
  const auto dropped = [](std::int64_t after, std::chrono::milliseconds stall) {
    Reply r = test::ok(std::string(4000, ' '));
    r.CutAfter = after;
    r.StallAfterHeaders = stall;
    return r;
  };
  // The release's files: a game program that leaves its token beside the game folder, and a
  // library it would load, listed but not critical.
  const std::string library = std::string(2000, 'l');
  const auto files = [=](const Row& row, std::uint64_t sequence) {
    Files f = filesOf(sequence);
    f["bin/game"] = fmt::format("#!/bin/sh\nprintf %s \"$VY_LAUNCH_TOKEN\" > '{}/started'\n", row.game() + "/..");
    f["bin/game.dll"] = library;
    return f;
  };
  const auto offlineDoc = [](std::uint64_t sequence, const Files& f) {
    nlohmann::json d = releaseDoc(sequence, f);
    for (auto& file : d["files"]) {
      if (file["path"] == "bin/game.dll") file["critical"] = false;
    }
    return d;
  };
  // The library replaced by other bytes of its size, the realm down.
  const auto libraryReplaced = [=](bool keepTime) {
    return [=](Row& row) {
      const fs::path at = row.game() + "/bin/game.dll";
      const auto time = fs::last_write_time(at);
      test::writeFile(at, std::string(library.size(), 'x'));
      if (keepTime) fs::last_write_time(at, time);
      row.primaryDown();
    };
  };
  const std::string unrepaired =
      "launch failed: bin/game.dll does not match the installed release, and it cannot be repaired while the "
      "realm is out of reach\n";
  const OfflineCase cases[] = {
      // Transport failures: the installed release starts.
      {.name = "server refuses connections",
       .build = Build::Plain,
       .attack = [](Row& row) { row.primaryDown(); },
       .status = 0,
       .errStart = refused,
       .started = true},
      {.name = "connection dropped after the headers",
       .build = Build::Plain,
       .attack = answered(dropped(0, std::chrono::milliseconds(0))),
       .status = 0,
       .errStart = cut,
       .started = true},
      {.name = "stalls a second, then drops",
       .build = Build::Plain,
       .attack = answered(dropped(-1, std::chrono::seconds(1))),
       .status = 0,
       .errStart = cut,
       .started = true},
      // The client gives a body up after 15 s without data.
      {.name = "stalls until the client gives up",
       .build = Build::Plain,
       .attack = answered(dropped(-1, std::chrono::seconds(40))),
       .status = 0,
       .errStart = cut + "transfer from 127.0.0.1 stalled",
       .started = true},
      {.name = "primary and mirror refuse",
       .build = Build::Mirror,
       .attack =
           [](Row& row) {
             row.primaryDown();
             row.mirror().stop();
           },
       .status = 0,
       .errStart = refused,
       .started = true},

      // An answer is no unreachable realm: today's refusals and statuses.
      {.name = "release not published",
       .build = Build::Plain,
       .attack = answered(test::status(404)),
       .status = 1,
       .errStart = fmt::format(
           "\nError: no signed release for channel \"{}\" \u2014 the server has not published one\n", kChannel),
       .started = false},
      {.name = "server error",
       .build = Build::Plain,
       .attack = answered(test::status(500)),
       .status = 1,
       .errStart = "\nError: fetch release: HTTP 500\n",
       .started = false},
      {.name = "primary refuses, mirror answers 503",
       .build = Build::Mirror,
       .attack =
           [](Row& row) {
             row.primaryDown();
             row.mirror().serve(Row::releasePath("/mirror"), test::status(503));
           },
       .status = 1,
       .errStart = "\nError: fetch release: HTTP 503\n",
       .started = false},
      {.name = "bad signature",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             row.offerEnvelope(test::signEnvelopeJson(stranger, releaseDoc(6, filesOf(6)).dump()), filesOf(6));
           },
       .status = 6,
       .errStart = kRefused,
       .started = false,
       .errExact = kRefused},
      {.name = "downgrade",
       .build = Build::Plain,
       .attack = [](Row& row) { row.offer(4); },
       .status = 6,
       .errStart = kDowngrade,
       .started = false,
       .errExact = kDowngrade},
      {.name = "hash mismatch",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             row.offer(offlineDoc(6, files(row, 6)), files(row, 6));
             row.primary().serve(Row::filePath(kPak), test::ok(std::string(3000, 'x')));
           },
       .status = 1,
       .errStart = mismatch(std::string(3000, 'x'), filesOf(6).at(kPak)),
       .started = false},
      {.name = "launcher too old",
       .build = Build::Plain,
       .attack =
           [&](Row& row) {
             nlohmann::json doc = releaseDoc(6, filesOf(6));
             doc["min_launcher"] = 3;
             row.offer(doc, filesOf(6));
           },
       .status = 7,
       .errStart = "\nThis launcher is out of date. Please download the current launcher to continue.\n",
       .started = false},

      // The realm down, but the folder no longer holds the accepted release.
      {.name = "saved release signed by a stranger",
       .build = Build::Plain,
       .attack = planted([&](Row&) { return test::signEnvelopeJson(stranger, releaseDoc(5, filesOf(5)).dump()); }),
       .status = 1,
       .errStart = refused,
       .started = false},
      {.name = "saved release is an older genuine one",
       .build = Build::Plain,
       .attack = planted([&](Row& row) { return row.envelope(offlineDoc(4, files(row, 4))); }),
       .status = 1,
       .errStart = refused,
       .started = false},
      {.name = "saved release is a newer one never accepted",
       .build = Build::Plain,
       .attack = planted([&](Row& row) { return row.envelope(offlineDoc(6, files(row, 6))); }),
       .status = 1,
       .errStart = refused,
       .started = false},
      {.name = "saved release removed",
       .build = Build::Plain,
       .attack =
           [](Row& row) {
             fs::remove(row.game() + "/.vylauncher/release.json");
             row.primaryDown();
           },
       .status = 1,
       .errStart = refused,
       .started = false},
      {.name = "state file removed",
       .build = Build::Plain,
       .attack =
           [](Row& row) {
             fs::remove(row.statePath());
             row.primaryDown();
           },
       .status = 1,
       .errStart = refused,
       .started = false},
      {.name = "a critical file changed",
       .build = Build::Plain,
       .attack =
           [](Row& row) {
             test::writeFile(row.game() + "/" + kPak, std::string(3000, 'z'));
             row.primaryDown();
           },
       .status = 1,
       .errStart = refused,
       .started = false},
      // A program file that is not critical: offline no update repairs it before the start.
      {.name = "a listed library replaced",
       .build = Build::Plain,
       .attack = libraryReplaced(false),
       .status = 5,
       .errStart = refused,
       .started = false,
       .errEnd = unrepaired,
       .announced = true},
      {.name = "a listed library replaced, size and time kept",
       .build = Build::Plain,
       .attack = libraryReplaced(true),
       .status = 5,
       .errStart = refused,
       .started = false,
       .errEnd = unrepaired,
       .announced = true}};

  for (const OfflineCase& c : cases) {
    if (c.build != only) continue;
    SCOPED_TRACE(c.name);
    Row row(dir, fmt::format("offline-{}", &c - cases), key);
    row.offer(offlineDoc(5, files(row, 5)), files(row, 5));
    const test::ToolRun first = row.run();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The attack may change the folder; what it holds then is what must stay.
    c.attack(row);
    row.rebase();
    const std::string started = row.game() + "/../started";

    const test::ToolRun r = row.run("play");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    if (!c.errExact.empty()) {
      EXPECT_EQ(r.err, c.errExact);
    }
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
    const std::string offline = "the realm could not be reached; starting the installed release #5 offline.\n";
    if (c.started) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "one error line after a blank: " << r.err;
      EXPECT_TRUE(r.out.ends_with("\n== checking ==\n" + offline + "\nlaunching bin/game ...\n")) << r.out;
      const bool came = test::eventually([&] { return fs::exists(started) && !test::readFile(started).empty(); });
      EXPECT_TRUE(came) << "the game did not start";
      if (came) {
        EXPECT_EQ(test::readFile(started), test::readFile(row.game() + "/.vylauncher/launch-token"));
      }
    } else if (c.announced) {
      EXPECT_TRUE(r.out.ends_with("\n== checking ==\n" + offline + "\nlaunching bin/game ...\n")) << r.out;
      EXPECT_FALSE(fs::exists(started));
    } else {
      EXPECT_EQ(r.out.find("starting the installed"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("launching"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(started));
    }
    // Playing offline accepts nothing and changes no file.
    const Snapshot now = row.snapshot();
    EXPECT_EQ(now.state, row.before().state);
    EXPECT_EQ(now.saved, row.before().saved);
    EXPECT_EQ(now.game, row.before().game);
  }
}

#if defined(VY_E2E_ATTACK_ROOT_KEYS)
#elif defined(VY_E2E_ATTACK_MIRROR_PORT)
TEST_F(LauncherAttacks, OfflinePlayThroughALauncherWithAMirror) { offlineTable(dir_, key_, Build::Mirror); }
#else
TEST_F(LauncherAttacks, OfflinePlayThroughALauncherWithoutAMirror) { offlineTable(dir_, key_, Build::Plain); }
#endif

// Delta updates under attack: release #6 changes a few KiB inside a data file of 2 MiB and
// names its piece index, and the servers answer the index or a piece the folder lacks in some
// hostile way. Whatever they do, the update ends with the signed file: from its pieces when
// they are sound, else downloaded whole; nothing else changes, no assembly is left behind and
// the launcher's memory stays bounded (a bomb is never inflated, a huge index never reserved).
struct DeltaCase {
  const char* name;
  Build build;
  // Given the row, the objects served by default and the pieces the folder lacks.
  std::function<void(Row&, const test::DeltaObjects&, const std::vector<std::string>&)> attack;
  bool piecesUsed;                        // the plan counts the pieces the folder holds ("the rest is already ...")
  int wholeDownloads;                     // requests for the whole file, on every base
  std::string attacked;                   // requested at least once: "index", "piece" (the first one lacked)
  Files planted = {};                     // files the attack placed in the game folder, which stay as they are
  std::function<void(Row&)> verify = {};  // further checks after the attacked run
};

// The name of a file's piece assembly under .vylauncher/partial: its wanted digest and a
// digest of its path.
std::string assemblyName(const std::string& content, const std::string& path) {
  return hashOf(content) + "-" + hashOf(path).substr(0, 16);
}

// A hard link at dest to the file at target; fails the test when the system refuses.
void hardLink(const std::string& target, const std::string& dest) {
  fs::create_directories(fs::path(dest).parent_path());
  ASSERT_EQ(::link(target.c_str(), dest.c_str()), 0) << dest << ": " << std::strerror(errno);
}

// The number of names a file has.
nlink_t linksOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

std::string seededBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rnd(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rnd();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// One zstd frame of n zero bytes that does not declare its size: only a decoder that stops at
// its own bound finds out how large it is.
std::string zstdBomb(std::size_t n) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (std::size_t done = 0; done < n; done += zeros.size()) {
    const bool last = done + zeros.size() >= n;
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.append(buf.data(), o.pos);
      if (ZSTD_isError(left) != 0) {
        ZSTD_freeCCtx(cctx);
        return {};
      }
      if (last ? left == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

void deltaTable(const test::TempDir& dir, const sign::KeyPair& key, Build only) {
  const std::size_t size = 2 * kMiB;
  Files five = filesOf(5), six = filesOf(6);
  five[kPak] = seededBytes(size, 5);
  six[kPak] = five[kPak];
  six[kPak].replace(size / 2, 4096, seededBytes(4096, 6));
  const test::DeltaObjects pieces = test::deltaObjectsOf(six[kPak]);
  // The pieces of #6 that #5's file lacks, largest first.
  std::set<std::string> held;
  for (const auto& f : core::delta::chunkBytes(core::asBytes(five[kPak]), pieces.index.params)) {
    held.insert(core::hexEncode(f.piece.sha256));
  }
  std::vector<std::pair<std::uint32_t, std::string>> bySize;
  for (const auto& p : pieces.index.pieces) {
    const std::string sha = core::hexEncode(p.sha256);
    if (!held.contains(sha)) bySize.emplace_back(p.size, sha);
  }
  std::sort(bySize.rbegin(), bySize.rend());
  std::vector<std::string> lacked;
  for (const auto& [n, sha] : bySize) lacked.push_back(sha);
  ASSERT_FALSE(lacked.empty());
  ASSERT_LT(lacked.size(), 4u) << "an edit of 4 KiB changes a piece or two";
  const std::uint32_t firstSize = bySize.front().first;

  const std::string bomb = zstdBomb(std::size_t{1} << 30);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), firstSize) << "stored shorter than the piece: read as a zstd frame";

  // Release #6 naming the index doc (whatever it holds), served as given.
  const auto naming = [&](Row& row, const std::string& doc) {
    nlohmann::json r = releaseDoc(6, six);
    for (auto& f : r["files"]) {
      if (f["path"] == kPak) f["chunks"] = {{"sha256", hashOf(doc)}, {"size", doc.size()}};
    }
    row.offer(r, six);
  };
  const auto servedIndex = [](Row& row, const std::string& sha, const std::string& doc) {
    row.primary().serve("/indexes/" + sha, test::ok(doc));
    if (row.hasMirror()) row.mirror().serve("/mirror/indexes/" + sha, test::ok(doc));
  };
  // The index with its pieces changed after chunking, and signed as it is.
  const auto index = [&](const std::function<void(core::delta::ChunkIndex&)>& edit) {
    return [=](Row& row, const test::DeltaObjects& d, const std::vector<std::string>&) {
      core::delta::ChunkIndex changed = d.index;
      edit(changed);
      const std::string doc = test::textOf(core::delta::encodeIndex(changed));
      naming(row, doc);
      servedIndex(row, hashOf(doc), doc);
    };
  };
  // The index's document patched after encoding, and signed as it is.
  const auto document = [&](const std::function<void(std::string&)>& edit) {
    return [=](Row& row, const test::DeltaObjects& d, const std::vector<std::string>&) {
      std::string doc = d.indexDoc;
      edit(doc);
      naming(row, doc);
      servedIndex(row, hashOf(doc), doc);
    };
  };
  // The first lacked piece answered otherwise by the primary.
  const auto piece = [](Reply reply) {
    return [=](Row& row, const test::DeltaObjects&, const std::vector<std::string>& lack) {
      row.primary().serve("/chunks/" + lack.front(), reply);
    };
  };
  const auto none = [](Row&, const test::DeltaObjects&, const std::vector<std::string>&) {};
  // A byte a second until the launcher's stall watch gives the transfer up (15 s).
  const auto trickled = [](std::string body) {
    Reply r = test::ok(std::move(body));
    r.PieceBytes = 1;
    r.PieceDelay = std::chrono::seconds(1);
    return r;
  };
  const std::string firstStored = pieces.stored.at(lacked.front());
  // A file of the player's, with a hard link to it at the assembly's name of the changed file:
  // the update writes only files it made itself, so the player's file keeps its bytes.
  const std::string assembly = ".vylauncher/partial/" + assemblyName(six.at(kPak), kPak);
  const std::string notes = "the player's own notes\n", save = seededBytes(64 * 1024, 11);
  const auto linkedFrom = [&](std::function<std::string(Row&)> place, std::string bytes) {
    return [=](Row& row, const test::DeltaObjects&, const std::vector<std::string>&) {
      const std::string target = place(row);
      test::writeFile(target, bytes);
      hardLink(target, row.game() + "/" + assembly);
    };
  };
  const auto kept = [&](std::function<std::string(Row&)> place, std::string bytes) {
    return [=](Row& row) {
      const std::string target = place(row);
      EXPECT_EQ(hashOf(test::readFile(target)), hashOf(bytes)) << target;
      EXPECT_EQ(linksOf(target), 1u) << target;
      EXPECT_EQ(linksOf(row.game() + "/" + kPak), 1u);
    };
  };
  const auto outsideNotes = [](Row& row) { return row.folder() + "/notes.txt"; };
  const auto savegame = [](Row& row) { return row.game() + "/saves/slot1.sav"; };

  const DeltaCase cases[] = {
      // The sound case, so that every other row is known to reach the pieces.
      {.name = "sound index and pieces",
       .build = Build::Plain,
       .attack = none,
       .piecesUsed = true,
       .wholeDownloads = 0,
       .attacked = "piece"},
      {.name = "sound index and pieces, with a mirror",
       .build = Build::Mirror,
       .attack = none,
       .piecesUsed = true,
       .wholeDownloads = 0,
       .attacked = "piece"},
      {.name = "a piece whose bytes differ from its hash",
       .build = Build::Plain,
       .attack = piece(test::ok(seededBytes(firstStored.size(), 9))),
       .piecesUsed = true,
       .wholeDownloads = 1,
       .attacked = "piece"},
      {.name = "a zstd bomb piece",
       .build = Build::Plain,
       .attack = piece(test::ok(bomb)),
       .piecesUsed = true,
       .wholeDownloads = 1,
       .attacked = "piece"},
      {.name = "a missing piece",
       .build = Build::Plain,
       .attack = piece(test::status(404)),
       .piecesUsed = true,
       .wholeDownloads = 1,
       .attacked = "piece"},
      // The stalled primary is left for the mirror, which serves the file whole: a piece that
      // fails on one base is not asked of the next.
      {.name = "a piece that trickles a byte a second",
       .build = Build::Mirror,
       .attack = piece(trickled(firstStored)),
       .piecesUsed = true,
       .wholeDownloads = 1,
       .attacked = "piece"},
      {.name = "an index whose pieces add up to another size",
       .build = Build::Plain,
       .attack = index([](core::delta::ChunkIndex& i) { i.pieces.pop_back(); }),
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      {.name = "an index with a huge piece count",
       .build = Build::Plain,
       .attack = document([](std::string& doc) {
         for (int k = 0; k < 4; ++k) doc[28 + k] = '\xff';
       }),
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      {.name = "an index with a piece larger than the maximum",
       .build = Build::Plain,
       .attack = index([&](core::delta::ChunkIndex& i) {
         // The first pieces joined into one genuine piece of more than max bytes.
         std::size_t n = 0;
         std::uint64_t sum = 0;
         while (sum <= i.params.max) sum += i.pieces[n++].size;
         core::delta::Piece joined{static_cast<std::uint32_t>(sum),
                                   core::sha256(core::asBytes(std::string_view(six.at(kPak)).substr(0, sum)))};
         i.pieces.erase(i.pieces.begin(), i.pieces.begin() + static_cast<std::ptrdiff_t>(n));
         i.pieces.insert(i.pieces.begin(), joined);
       }),
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      {.name = "an index that fails its signed hash",
       .build = Build::Plain,
       .attack =
           [&](Row& row, const test::DeltaObjects& d, const std::vector<std::string>&) {
             naming(row, d.indexDoc);
             std::string other = d.indexDoc;
             other[other.size() - 1] = static_cast<char>(other.back() ^ 1);
             servedIndex(row, d.indexSha, other);
           },
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      // Endless bodies: nothing is read past the signed size of the index or the piece's size.
      {.name = "an index body of a GiB",
       .build = Build::Plain,
       .attack =
           [&](Row& row, const test::DeltaObjects& d, const std::vector<std::string>&) {
             row.primary().serve("/indexes/" + d.indexSha, filled(d.indexDoc, 1024 * kMiB));
           },
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      {.name = "a piece body of a GiB",
       .build = Build::Plain,
       .attack = piece(filled(firstStored, 1024 * kMiB)),
       .piecesUsed = true,
       .wholeDownloads = 1,
       .attacked = "piece"},
      {.name = "a missing index",
       .build = Build::Plain,
       .attack =
           [&](Row& row, const test::DeltaObjects& d, const std::vector<std::string>&) {
             naming(row, d.indexDoc);
             row.primary().serve("/indexes/" + d.indexSha, test::status(404));
           },
       .piecesUsed = false,
       .wholeDownloads = 1,
       .attacked = "index"},
      // Links planted at the assembly's name before the update.
      {.name = "a hard link at the assembly's name to a file outside the game folder",
       .build = Build::Plain,
       .attack = linkedFrom(outsideNotes, notes),
       .piecesUsed = true,
       .wholeDownloads = 0,
       .attacked = "piece",
       .verify = kept(outsideNotes, notes)},
      {.name = "a hard link at the assembly's name to the player's savegame",
       .build = Build::Plain,
       .attack = linkedFrom(savegame, save),
       .piecesUsed = true,
       .wholeDownloads = 0,
       .attacked = "piece",
       .planted = {{"saves/slot1.sav", save}},
       .verify = kept(savegame, save)},
  };

  const std::string rel = Row::releasePath(), mrel = Row::releasePath("/mirror");
  const std::string pak = Row::filePath(kPak), mpak = Row::filePath(kPak, "/mirror");
  const std::string readme = Row::filePath("readme.txt"), mreadme = Row::filePath("readme.txt", "/mirror");
  for (const DeltaCase& c : cases) {
    if (c.build != only) continue;
    SCOPED_TRACE(c.name);
    Row row(dir, fmt::format("delta-{}", &c - cases), key);
    row.offer(releaseDoc(5, five), five);
    const test::ToolRun first = row.run();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    row.rebase();

    naming(row, pieces.indexDoc);
    pieces.serve(row.primary());
    if (row.hasMirror()) pieces.serve(row.mirror(), "/mirror");
    c.attack(row, pieces, lacked);

    const test::ToolRun r = row.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << r.out;
    EXPECT_TRUE(r.out.ends_with("\nupdate complete.\n")) << r.out;
    EXPECT_EQ(r.out.find("the rest is already on this computer") != std::string::npos, c.piecesUsed) << r.out;
    // Neither a bomb is inflated nor a huge index reserved.
    EXPECT_LT(r.maxRssKiB, 64 * 1024) << "KiB";

    const Snapshot now = row.snapshot();
    ASSERT_TRUE(now.state && now.saved);
    EXPECT_EQ(watermark(*now.state), 6u);
    EXPECT_EQ(savedSequence(*now.saved), 6u);
    Files want;
    for (const auto& [path, bytes] : six) want[path] = hashOf(bytes);
    for (const auto& [path, bytes] : c.planted) want[path] = hashOf(bytes);
    want[row.launcherName()] = row.before().game.at(row.launcherName());
    EXPECT_EQ(now.game, want);
    EXPECT_FALSE(fs::exists(row.game() + "/.vylauncher/partial")) << "an assembly was left behind";
    if (c.verify) c.verify(row);

    // Only the release, the index, pieces and the plan's two files were asked for; the index
    // once, the whole file as often as the row falls back.
    Requests all = row.primaryRequests();
    const Requests m = row.mirrorRequests();
    all.insert(all.end(), m.begin(), m.end());
    const std::string indexPath = "/indexes/" + hashOf(pieces.indexDoc);
    int indexes = 0, whole = 0, attacked = 0;
    for (const std::string& path : all) {
      const std::string bare = path.starts_with("/mirror/") ? path.substr(7) : path;
      if (bare.starts_with("/indexes/")) ++indexes;
      if (bare == pak) ++whole;
      if (bare == "/chunks/" + lacked.front() || (c.attacked == "index" && bare.starts_with("/indexes/"))) ++attacked;
      EXPECT_TRUE(bare == rel || bare == pak || bare == readme || bare.starts_with("/indexes/") ||
                  bare.starts_with("/chunks/"))
          << path;
    }
    EXPECT_EQ(indexes, 1);
    EXPECT_EQ(whole, c.wholeDownloads);
    EXPECT_GE(attacked, 1) << c.attacked << " never asked for";
    if (std::string_view(c.name).find("trickles") != std::string_view::npos) {
      // Given up on the primary; the file came from the mirror.
      const Requests p = row.primaryRequests();
      EXPECT_EQ(std::count(p.begin(), p.end(), "/chunks/" + lacked.front()), 1);
      EXPECT_EQ(std::count(p.begin(), p.end(), pak), 0);
      EXPECT_EQ(std::count(m.begin(), m.end(), mpak), 1);
    }
  }
}

#ifndef VY_E2E_ATTACK_MIRROR_PORT
// An update whose pieces and whole file stop coming fails and keeps what it assembled; the
// next one asks only for the pieces still missing, never for the whole file.
void cutShortThenTakenUp(const test::TempDir& dir, const sign::KeyPair& key) {
  // 1.5 MiB new in 8 MiB: some twenty pieces, worth their requests.
  const std::size_t size = 8 * kMiB;
  Files five = filesOf(5), six = filesOf(6);
  five[kPak] = seededBytes(size, 5);
  six[kPak] = five[kPak];
  six[kPak].replace(6 * kMiB, 3 * kMiB / 2, seededBytes(3 * kMiB / 2, 7));
  const test::DeltaObjects pieces = test::deltaObjectsOf(six[kPak]);
  std::set<std::string> held;
  for (const auto& f : core::delta::chunkBytes(core::asBytes(five[kPak]), pieces.index.params)) {
    held.insert(core::hexEncode(f.piece.sha256));
  }
  std::vector<std::string> lacked;  // in file order
  for (const auto& p : pieces.index.pieces) {
    if (!held.contains(core::hexEncode(p.sha256))) lacked.push_back(core::hexEncode(p.sha256));
  }
  ASSERT_GT(lacked.size(), 8u) << "more pieces than are fetched at once";

  const std::string assembly = ".vylauncher/partial/" + assemblyName(six.at(kPak), kPak);
  // The assembly the cut left is taken up read only; with a second name outside the game
  // folder, that file keeps the bytes it had.
  struct Case {
    const char* name;
    bool linkedFromOutside;
  };
  const Case cases[] = {{"taken up", false}, {"taken up, with a hard link to it from outside", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row(dir, fmt::format("delta-cut-short-{}", &c - cases), key);
    row.offer(releaseDoc(5, five), five);
    const test::ToolRun first = row.run();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    row.rebase();

    nlohmann::json doc = releaseDoc(6, six);
    for (auto& f : doc["files"]) {
      if (f["path"] == kPak) f["chunks"] = {{"sha256", pieces.indexSha}, {"size", pieces.indexDoc.size()}};
    }
    row.offer(doc, six);
    pieces.serve(row.primary());
    // The last piece and the whole file are gone: the first eight pieces and those after them
    // come before the last is asked for.
    row.primary().serve("/chunks/" + lacked.back(), test::status(404));
    row.primary().serve(Row::filePath(kPak), test::status(404));
    const test::ToolRun cut = row.run();
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    EXPECT_EQ(row.snapshot().game, row.before().game);
    EXPECT_EQ(watermark(*row.snapshot().state), 5u);
    ASSERT_TRUE(fs::exists(row.game() + "/.vylauncher/partial")) << "the assembly was not kept\n" << cut.out << cut.err;
    // A second name for the kept assembly, outside the game folder: its bytes are the player's now.
    const std::string outside = row.folder() + "/kept.part";
    if (c.linkedFromOutside) hardLink(row.game() + "/" + assembly, outside);
    const std::string outsideBytes = c.linkedFromOutside ? hashOf(test::readFile(outside)) : "";

    row.rebase();
    pieces.serve(row.primary());
    row.primary().serve(Row::filePath(kPak), test::ok(six.at(kPak)));
    const test::ToolRun again = row.run();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("the rest is already on this computer"), std::string::npos) << again.out;
    EXPECT_LT(again.maxRssKiB, 64 * 1024) << "KiB";
    const Snapshot now = row.snapshot();
    ASSERT_TRUE(now.state);
    EXPECT_EQ(watermark(*now.state), 6u);
    Files want;
    for (const auto& [path, bytes] : six) want[path] = hashOf(bytes);
    want[row.launcherName()] = row.before().game.at(row.launcherName());
    EXPECT_EQ(now.game, want);
    EXPECT_FALSE(fs::exists(row.game() + "/.vylauncher/partial"));
    std::size_t asked = 0;
    for (const std::string& path : row.primaryRequests()) {
      EXPECT_NE(path, Row::filePath(kPak));
      if (path.starts_with("/chunks/")) ++asked;
    }
    EXPECT_GE(asked, 1u);
    EXPECT_LT(asked, lacked.size() - 7) << "the pieces fetched before the cut were fetched again";
    if (c.linkedFromOutside) {
      EXPECT_EQ(hashOf(test::readFile(outside)), outsideBytes);
      EXPECT_EQ(linksOf(outside), 1u);
      EXPECT_EQ(linksOf(row.game() + "/" + kPak), 1u);
    }
  }
}
#endif

#ifndef VY_E2E_ATTACK_ROOT_KEYS
// A whole file cut short and taken up by the next run, as a server answers the rest or a folder
// holds what was left: every row ends with the right file, and the requests show what was
// asked for. In the mirror build the primary is down for the run that resumes, so that the
// rest comes from the mirror.
struct ResumeCase {
  const char* name;
  test::RangeAnswer answer;
  // Done to the row's folder before the run that resumes, given the partial's and the
  // record's paths; none: nothing.
  std::function<void(Row&, const std::string& partial, const std::string& record)> plant = {};
  std::vector<bool> ranged = {};  // the resuming run's requests for the file: whether each had a Range
  std::uint64_t offered = 6;      // the release the resuming run finds
};

void resumeTable(const test::TempDir& dir, const sign::KeyPair& key, Build build) {
  const std::size_t size = 3 * kMiB;
  const auto filesFor = [&](std::uint64_t sequence) {
    Files f = filesOf(sequence);
    f[kPak] = seededBytes(size, sequence);
    return f;
  };
  const auto outsideOf = [](Row& row) { return row.folder() + "/outside.bin"; };
  const auto replaceWith = [&](std::function<void(const std::string& at, const std::string& outside)> make) {
    return [=](Row& row, const std::string& partial, const std::string&) {
      test::writeFile(outsideOf(row), "not the launcher's");
      fs::remove(partial);
      make(partial, outsideOf(row));
    };
  };
  const ResumeCase cases[] = {
      {.name = "the rest as asked", .answer = test::RangeAnswer::Honour, .ranged = {true}},
      {.name = "a server that ignores Range", .answer = test::RangeAnswer::Ignore, .ranged = {true}},
      {.name = "a 206 from another start", .answer = test::RangeAnswer::OtherStart, .ranged = {true, false}},
      {.name = "a 206 of another length", .answer = test::RangeAnswer::OtherLength, .ranged = {true, false}},
      {.name = "a Content-Range larger than the signed size",
       .answer = test::RangeAnswer::LargerTotal,
       .ranged = {true, false}},
      {.name = "a 416", .answer = test::RangeAnswer::NotSatisfiable, .ranged = {true, false}},
      {.name = "the partial replaced by a link",
       .answer = test::RangeAnswer::Honour,
       .plant = replaceWith([](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }),
       .ranged = {false}},
      {.name = "the partial replaced by a hard link",
       .answer = test::RangeAnswer::Honour,
       .plant =
           replaceWith([](const std::string& at, const std::string& outside) { fs::create_hard_link(outside, at); }),
       .ranged = {false}},
      {.name = "the partial replaced by a FIFO",
       .answer = test::RangeAnswer::Honour,
       .plant =
           replaceWith([](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }),
       .ranged = {false}},
      {.name = "the partial replaced by a folder",
       .answer = test::RangeAnswer::Honour,
       .plant = replaceWith([](const std::string& at, const std::string&) { fs::create_directory(at); }),
       .ranged = {false}},
      {.name = "a partial larger than the file",
       .answer = test::RangeAnswer::Honour,
       .plant =
           [&](Row&, const std::string& partial, const std::string& record) {
             test::writeFile(partial, filesFor(6).at(kPak) + "and more");
             test::writeFile(record, fmt::format("{}\n", size + 8));
           },
       .ranged = {false}},
      {.name = "a release that wants other bytes at the path",
       .answer = test::RangeAnswer::Honour,
       .ranged = {false},
       .offered = 7},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Row row(dir, fmt::format("resume-{}", &c - cases), key);
    row.offer(releaseDoc(5, filesOf(5)), filesOf(5));
    ASSERT_EQ(row.run().status, 0);
    // #6 breaks off after 1 MiB every time, and a Range gets a 416: every attempt keeps 1 MiB.
    const Files six = filesFor(6);
    row.offer(releaseDoc(6, six), six);
    Reply cut = test::ok(six.at(kPak));
    cut.CutAfter = kMiB;
    cut.Range = test::RangeAnswer::NotSatisfiable;
    for (const char* base : {"", "/mirror"}) {
      if (std::string(base).empty() || row.hasMirror()) {
        (std::string(base).empty() ? row.primary() : row.mirror()).serve(Row::filePath(kPak, base), cut);
      }
    }
    const test::ToolRun broken = row.run();
    ASSERT_EQ(broken.status, 1) << broken.out << broken.err;
    const core::File record{kPak, static_cast<std::int64_t>(size), hashOf(six.at(kPak)), true, false};
    const std::string partial = row.game() + "/.vylauncher/partial/" + core::wholePartialName(record);
    const std::string flushed = row.game() + "/.vylauncher/partial/" + core::flushedRecordName(record);
    ASSERT_EQ(test::readFile(flushed), fmt::format("{}\n", kMiB));
    EXPECT_EQ(fs::file_size(partial), static_cast<std::uintmax_t>(kMiB));

    const Files wanted = c.offered == 6 ? six : filesFor(c.offered);
    row.offer(releaseDoc(c.offered, wanted), wanted);
    Reply answer = test::ok(wanted.at(kPak));
    answer.Range = c.answer;
    if (build == Build::Mirror) {
      row.primaryDown();
      row.mirror().serve(Row::filePath(kPak, "/mirror"), answer);
    } else {
      row.primary().serve(Row::filePath(kPak), answer);
    }
    if (c.plant) c.plant(row, partial, flushed);
    test::HttpServer& served = build == Build::Mirror ? row.mirror() : row.primary();
    const std::size_t seen = served.requests().size();
    const test::ToolRun again = row.run();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.ends_with("\nupdate complete.\n")) << again.out;
    EXPECT_EQ(row.snapshot().game.at(kPak), hashOf(wanted.at(kPak)));
    std::vector<bool> ranged;
    const std::vector<test::SeenRequest> all = served.requests();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].Path.ends_with("/" + kPak)) ranged.push_back(!all[i].header("range").empty());
    }
    EXPECT_EQ(ranged, c.ranged);
    if (c.plant && fs::exists(outsideOf(row))) {
      EXPECT_EQ(test::readFile(outsideOf(row)), "not the launcher's");
    }
    EXPECT_FALSE(fs::exists(row.game() + "/.vylauncher/partial"));
  }
}

#ifndef VY_E2E_ATTACK_MIRROR_PORT
std::vector<std::string> consoleEnv(const Row& row) {
  return {"PATH=/usr/bin:/bin", "HOME=" + row.folder() + "/home", "TMPDIR=" + row.folder() + "/tmp",
          "XDG_CONFIG_HOME=" + row.folder() + "/xdg"};
}

// Whether a whole-file partial in the row's game folder holds more than n bytes.
bool partialPast(const Row& row, std::int64_t n) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(row.game() + "/.vylauncher/partial", ec)) {
    if (e.path().extension() == ".part" && static_cast<std::int64_t>(e.file_size(ec)) > n) return true;
  }
  return false;
}

// A console run stopped (as Ctrl-Z stops it) for longer than the stall window in the middle of
// a large file, then continued: the transfer is given up as stalled, and the next attempt asks
// only for the rest.
void stoppedAndContinued(const test::TempDir& dir, const sign::KeyPair& key) {
  Row row(dir, "stopped-and-continued", key);
  row.offer(releaseDoc(5, filesOf(5)), filesOf(5));
  ASSERT_EQ(row.run().status, 0);
  Files six = filesOf(6);
  six[kPak] = seededBytes(8 * kMiB, 61);
  row.offer(releaseDoc(6, six), six);
  Reply slow = test::ok(six.at(kPak));
  slow.PieceBytes = 256 * 1024;
  slow.PieceDelay = std::chrono::milliseconds(100);  // about 2.5 MB a second
  row.primary().serve(Row::filePath(kPak), slow);
  row.rebase();
  test::BackgroundProgram run(row.game() + "/vylauncher", {"update"}, row.folder() + "/out.txt",
                              row.folder() + "/err.txt", consoleEnv(row));
  ASSERT_TRUE(test::eventually([&] { return partialPast(row, 2 * kMiB); })) << run.out() << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(17));
  ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
  const test::ToolRun done = run.wait();
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(done.out.ends_with("\nupdate complete.\n")) << done.out;
  EXPECT_EQ(row.snapshot().game.at(kPak), hashOf(six.at(kPak)));
  std::vector<std::string> ranges;
  const std::vector<test::SeenRequest> all = row.primary().requests();
  for (const test::SeenRequest& r : all) {
    if (r.Path == Row::filePath(kPak)) ranges.push_back(r.header("range"));
  }
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges.front(), "");
  EXPECT_TRUE(ranges.back().starts_with("bytes=")) << ranges.back();
  EXPECT_GE(std::stoll(ranges.back().substr(6)), 2 * kMiB) << "what came before the stop came again";
}

// The same stop during the last attempt the file has: the first two break off after 1 MiB
// each, and the third is held up long enough that the server gives its connection up. The stop
// costs no attempt: the update completes, asking for the rest, and each byte came about once.
void stoppedDuringTheLastAttempt(const test::TempDir& dir, const sign::KeyPair& key) {
  Row row(dir, "stopped-during-the-last-attempt", key);
  row.offer(releaseDoc(5, filesOf(5)), filesOf(5));
  ASSERT_EQ(row.run().status, 0);
  Files six = filesOf(6);
  // Far more than the socket buffers of both ends hold, so that the stopped reader holds the
  // server's writes up until it gives the connection up.
  const std::int64_t size = 64 * kMiB;
  six[kPak] = seededBytes(static_cast<std::size_t>(size), 62);
  row.offer(releaseDoc(6, six), six);
  const std::string path = Row::filePath(kPak);
  Reply cut = test::ok(six.at(kPak));
  cut.CutAfter = kMiB;
  row.primary().serve(path, cut);
  row.rebase();
  const std::size_t seen = row.primary().requests().size();
  const std::int64_t sentBefore = row.primary().sent(path);
  const auto fileRequests = [&] {
    std::vector<std::string> ranges;
    const std::vector<test::SeenRequest> all = row.primary().requests();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].Path == path) ranges.push_back(all[i].header("range"));
    }
    return ranges;
  };
  test::BackgroundProgram run(row.game() + "/vylauncher", {"update"}, row.folder() + "/out.txt",
                              row.folder() + "/err.txt", consoleEnv(row));
  // The second attempt has begun; the third, two seconds on, finds the whole rest, slowly.
  ASSERT_TRUE(test::eventually([&] { return fileRequests().size() >= 2; })) << run.out() << run.err();
  Reply slow = test::ok(six.at(kPak));
  slow.PieceBytes = 256 * 1024;
  slow.PieceDelay = std::chrono::milliseconds(10);  // about 25 MB a second
  row.primary().serve(path, slow);
  ASSERT_TRUE(test::eventually([&] { return partialPast(row, 8 * kMiB); })) << run.out() << run.err();
  ASSERT_EQ(fileRequests().size(), 3u) << "the stop must come during the last attempt";
  ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(17));
  ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
  const test::ToolRun done = run.wait();
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(done.out.ends_with("\nupdate complete.\n")) << done.out;
  EXPECT_EQ(row.snapshot().game.at(kPak), hashOf(six.at(kPak)));
  const std::vector<std::string> ranges = fileRequests();
  ASSERT_EQ(ranges.size(), 4u) << "the stop broke the third attempt off, and one more took up the rest";
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", kMiB));
  EXPECT_EQ(ranges[2], fmt::format("bytes={}-", 2 * kMiB));
  ASSERT_TRUE(ranges[3].starts_with("bytes=")) << ranges[3];
  EXPECT_GT(std::stoll(ranges[3].substr(6)), 8 * kMiB) << "what came before the stop came again";
  // Sent again: at most what the server's socket held when it gave up (the kernel caps a send
  // buffer at 4 MiB here).
  const std::int64_t sent = row.primary().sent(path) - sentBefore;
  EXPECT_GE(sent, size);
  EXPECT_LE(sent, size + 4 * kMiB) << "sent " << sent << " for " << size;
  std::printf("stopped during the last attempt: %lld bytes sent for %lld\n", static_cast<long long>(sent),
              static_cast<long long>(size));
}

#endif
#endif

#if defined(VY_E2E_ATTACK_ROOT_KEYS)
#elif defined(VY_E2E_ATTACK_MIRROR_PORT)
TEST_F(LauncherAttacks, ResumedDownloadsThroughALauncherWithAMirror) { resumeTable(dir_, key_, Build::Mirror); }
#else
TEST_F(LauncherAttacks, ResumedDownloadsThroughALauncherWithoutAMirror) { resumeTable(dir_, key_, Build::Plain); }
TEST_F(LauncherAttacks, ARunStoppedAndContinuedDownloadsOnlyTheRest) { stoppedAndContinued(dir_, key_); }
TEST_F(LauncherAttacks, ARunStoppedDuringTheLastAttemptStillCompletes) { stoppedDuringTheLastAttempt(dir_, key_); }
#endif

#if defined(VY_E2E_ATTACK_ROOT_KEYS)
#elif defined(VY_E2E_ATTACK_MIRROR_PORT)
TEST_F(LauncherAttacks, DeltaUpdatesThroughALauncherWithAMirror) { deltaTable(dir_, key_, Build::Mirror); }
#else
TEST_F(LauncherAttacks, DeltaUpdatesThroughALauncherWithoutAMirror) { deltaTable(dir_, key_, Build::Plain); }
TEST_F(LauncherAttacks, ADeltaUpdateCutShortIsTakenUpWhereItEnded) { cutShortThenTakenUp(dir_, key_); }
#endif

#ifdef VY_E2E_ATTACK_ROOT_KEYS
// The realm's key document, attacked through a launcher that carries two of three root keys.
// Every row starts from release #5 installed under key document #2, which revokes a key that
// #1 once added; the servers then answer the next update in some hostile way.
struct KeyCase {
  const char* name;
  Attack attack;
  int status;
  std::string err;  // exactly
  std::string outHas;
  std::uint64_t sequence;  // the release in the folder and its watermark afterwards
  Attack verify = {};
  long peakMiB = 150;
};

std::vector<sign::KeyPair> rootKeys() {
  std::vector<sign::KeyPair> out;
  std::string_view files = VY_E2E_ATTACK_ROOT_KEYS;
  while (!files.empty()) {
    const auto comma = files.find(',');
    auto key = sign::loadPrivateKey(std::string(files.substr(0, comma)));
    if (!key) throw std::runtime_error(key.error().text());
    out.push_back(*key);
    files = comma == std::string_view::npos ? std::string_view() : files.substr(comma + 1);
  }
  return out;
}

nlohmann::json keyDoc(std::uint64_t sequence) {
  return {
      {"schema", 1}, {"sequence", sequence}, {"issued", "2026-01-01T00:00:00Z"}, {"expires", "2099-01-01T00:00:00Z"}};
}

std::string keyEnvelopeOf(const nlohmann::json& doc, const std::vector<sign::KeyPair>& signers) {
  return core::encodeKeyEnvelope(sign::keyEnvelope(doc.dump(), signers));
}

void serveKeys(Row& row, const Reply& reply) {
  if (row.primaryUp()) row.primary().serve("/v1/keys", reply);
  if (row.hasMirror()) row.mirror().serve("/mirror/v1/keys", reply);
}

TEST_F(LauncherAttacks, KeyDocumentsThroughALauncherWithRootKeys) {
  const std::vector<sign::KeyPair> roots = rootKeys();
  const std::vector<sign::KeyPair> two = {roots[0], roots[2]};
  const sign::KeyPair once = test::newKey(), stranger = test::newKey(), successor = test::newKey();
  // #1 added a key that #2 revokes.
  nlohmann::json one = keyDoc(1);
  one["release_keys"] = {once.publicBase64()};
  nlohmann::json second = keyDoc(2);
  second["revoked"] = {once.keyID()};
  const std::string genuine = keyEnvelopeOf(second, two);
  // Release #6 signed by another key than the row's.
  const auto sixBy = [](const sign::KeyPair& k) {
    return
        [k](Row& row) { row.offerEnvelope(test::signEnvelopeJson(k, releaseDoc(6, filesOf(6)).dump()), filesOf(6)); };
  };
  const auto adding = [&](const sign::KeyPair& k, std::vector<sign::KeyPair> signers) {
    nlohmann::json d = keyDoc(3);
    d["release_keys"] = {k.publicBase64()};
    return keyEnvelopeOf(d, signers);
  };
  const auto keysThen = [](Reply keys, Attack then) {
    return [=](Row& row) {
      serveKeys(row, keys);
      then(row);
    };
  };
  const std::string refusedKeys = "warning: the realm's key document could not be used: key document does not verify: ";
  const std::string revokedText =
      "\nThe update was signed by a key that the realm's operators have revoked, and was refused.\nThis can mean your "
      "connection is being intercepted \u2014 do not continue on an untrusted network.\n";
  const auto endless = [](test::BodyForm form) {
    Reply r = withBody("", form);
    r.FillTo = 1024 * kMiB;
    return r;
  };
  // The leaked-key story up to the recovery: the leaked (built-in) key publishes the highest
  // sequence and every launcher takes it; the operators revoke it, add a successor and name
  // #5 as the channel's last genuine release.
  const auto leakedThenRecovered = [&](Row& row) {
    row.offer(kHuge);
    const test::ToolRun leaked = row.run();
    ASSERT_EQ(leaked.status, 0) << leaked.out << leaked.err;
    ASSERT_EQ(watermark(test::readFile(row.statePath())), kHuge);
    row.offer(6);
    ASSERT_EQ(row.run().status, 6) << "locked out";
    nlohmann::json recovery = keyDoc(3);
    recovery["release_keys"] = {successor.publicBase64()};
    recovery["revoked"] = {once.keyID(), row.key().keyID()};
    recovery["recovery"] = {{kChannel, 5}};
    serveKeys(row, test::ok(keyEnvelopeOf(recovery, two)));
    sixBy(successor)(row);
  };

  const KeyCase cases[] = {
      // This build's release key is its content key too.
      {.name = "signed by a release and content key instead of a root",
       .attack =
           [&](Row& row) {
             serveKeys(row, test::ok(adding(stranger, {roots[1], row.key()})));
             sixBy(stranger)(row);
           },
       .status = 6,
       .err = kRefused,
       .outHas = refusedKeys + "signed by 1 of the 2 root keys it needs",
       .sequence = 5},
      {.name = "one root signature short of the threshold",
       .attack = keysThen(test::ok(adding(stranger, {roots[1]})), sixBy(stranger)),
       .status = 6,
       .err = kRefused,
       .outHas = refusedKeys + "signed by 1 of the 2 root keys it needs",
       .sequence = 5},
      {.name = "the same root signature twice",
       .attack = keysThen(test::ok(adding(stranger, {roots[1], roots[1]})), sixBy(stranger)),
       .status = 6,
       .err = kRefused,
       .outHas = refusedKeys + "signed by 1 of the 2 root keys it needs",
       .sequence = 5},
      {.name = "an older key document replayed",
       .attack = keysThen(test::ok(keyEnvelopeOf(one, two)), sixBy(once)),
       .status = 6,
       .err = revokedText,
       .outHas = refusedKeys + "key document #1 is older than #2 accepted before",
       .sequence = 5},
      {.name = "a newer one that revokes every key",
       .attack =
           [&](Row& row) {
             nlohmann::json all = keyDoc(3);
             all["revoked"] = {once.keyID(), row.key().keyID()};
             serveKeys(row, test::ok(keyEnvelopeOf(all, two)));
             row.offer(6);
           },
       .status = 6,
       .err = revokedText,
       .outHas = "\n== checking ==\n",
       .sequence = 5},
      {.name = "a key document of a GiB, declared length",
       .attack = keysThen(endless(test::BodyForm::Length), [](Row& row) { row.offer(6); }),
       .status = 0,
       .err = "",
       .outHas = "warning: the realm's key document could not be used: key document exceeds 256 KiB",
       .sequence = 6},
      {.name = "a key document of a GiB, chunked",
       .attack = keysThen(endless(test::BodyForm::Chunked), [](Row& row) { row.offer(6); }),
       .status = 0,
       .err = "",
       .outHas = "warning: the realm's key document could not be used: key document exceeds 256 KiB",
       .sequence = 6},
      {.name = "the leaked-key scenario end to end",
       .attack = leakedThenRecovered,
       .status = 0,
       .err = "",
       .outHas = fmt::format("the realm revoked the key that raised {} to #{}; it returns to #5", kChannel, kHuge),
       .sequence = 6},
      {.name = "a revoked key's release replayed after the recovery",
       .attack =
           [&](Row& row) {
             leakedThenRecovered(row);
             const test::ToolRun recovered = row.run();
             ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
             row.rebase();
             row.offer(kHuge);
           },
       .status = 6,
       .err = revokedText,
       .outHas = "\n== checking ==\n",
       .sequence = 6},
      {.name = "a planted cached key document",
       .attack =
           [&](Row& row) {
             // Signed by keys of the attacker's choosing, adding the attacker's key; the server
             // has no document to offer at the moment.
             test::writeFile(row.game() + "/.vylauncher/keys.json", adding(stranger, {stranger, test::newKey()}));
             serveKeys(row, test::status(404));
             sixBy(stranger)(row);
           },
       .status = 1,
       .err =
           "\nError: the key document #2 accepted before is unavailable: remote: no key document published; cache: key "
           "document does not verify: signed by 0 of the 2 root keys it needs\n",
       .outHas = "\n== checking ==\n",
       .sequence = 5},
      {.name = "an altered cached key document",
       .attack =
           [&](Row& row) {
             // The revocation taken out of the copy, its signatures kept; the server has the genuine one.
             nlohmann::json altered = nlohmann::json::parse(test::readFile(row.game() + "/.vylauncher/keys.json"));
             altered["keys"] = core::base64Encode(core::asBytes(keyDoc(2).dump()));
             test::writeFile(row.game() + "/.vylauncher/keys.json", altered.dump());
             sixBy(once)(row);
           },
       .status = 6,
       .err = revokedText,
       .outHas = "\n== checking ==\n",
       .sequence = 5,
       .verify = [&](Row& row) { EXPECT_EQ(test::readFile(row.game() + "/.vylauncher/keys.json"), genuine); }},
      {.name = "a mirror serves an older key document than the primary did",
       .attack =
           [&](Row& row) {
             row.primaryDown();
             row.mirror().serve("/mirror/v1/keys", test::ok(keyEnvelopeOf(one, two)));
             sixBy(once)(row);
           },
       .status = 6,
       .err = revokedText,
       .outHas = refusedKeys + "key document #1 is older than #2 accepted before",
       .sequence = 5},
  };

  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Row row(dir_, fmt::format("keys-{}", &c - cases), key_);
    serveKeys(row, test::ok(genuine));
    row.installed(5);
    ASSERT_TRUE(fs::exists(row.game() + "/.vylauncher/keys.json"));
    c.attack(row);
    if (HasFatalFailure()) return;

    const test::ToolRun r = row.run();
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, c.err) << r.out;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    EXPECT_LT(r.maxRssKiB, c.peakMiB * 1024) << "KiB";
    const Snapshot now = row.snapshot();
    ASSERT_TRUE(now.state && now.saved);
    EXPECT_EQ(watermark(*now.state), c.sequence);
    EXPECT_EQ(savedSequence(*now.saved), c.sequence);
    Files want;
    for (const auto& [path, bytes] : filesOf(c.sequence)) want[path] = hashOf(bytes);
    want[row.launcherName()] = row.before().game.at(row.launcherName());
    EXPECT_EQ(now.game, want);
    if (c.status != 0) {
      EXPECT_EQ(now.game, row.before().game) << "a refused update changed files";
    }
    if (c.verify) c.verify(row);
  }
}
#endif

}  // namespace
}  // namespace vy::e2e
