// The launcher's folder in the game folder replaced by a symbolic link to a folder elsewhere:
// every writer of a file below it refuses, naming the link, and the folder it points at is
// left exactly as it was.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/engine/launch_token.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/quarantine.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/install.h"
#include "tests/support/engine_realm.h"
#include "tests/support/scripted_source.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using enginetest::hashOf;
using enginetest::kChannel;
using enginetest::Realm;

const std::string kHero = "\x89PNG\r\n\x1a\n-hero-";

nlohmann::json contentDoc() {
  return {{"schema", 1},
          {"channel", "launcher-pc"},
          {"sequence", 3},
          {"issued", "2026-12-01T00:00:00Z"},
          {"news", nlohmann::json::array({{{"title", "Winter"}, {"body", "Snow."}}})},
          {"hero", {{"path", "img/hero.png"}, {"size", kHero.size()}, {"sha256", hashOf(kHero)}}}};
}

File fileOf(const std::string& path, const std::string& bytes) {
  File f;
  f.Path = path;
  f.Size = static_cast<std::int64_t>(bytes.size());
  f.SHA256 = hashOf(bytes);
  return f;
}

Status errorOf(const std::optional<Error>& e) { return e ? Status(std::unexpected(*e)) : Status(); }

TEST(LinkedLauncherFolder, NoWriterWritesThroughIt) {
  using Writer = std::function<Status(Realm&, Engine&)>;
  struct Case {
    const char* name;
    Writer write;
    std::string want;  // each "@" stands for the game folder
  } cases[] = {
      {"install marker", [](Realm& r, Engine&) { return MarkInstall(r.root.str(), "BrimwalVy", kChannel); },
       "@/.vylauncher is a symbolic link"},
      {"accepted sequence", [](Realm&, Engine& e) { return e.state().Accept(kChannel, 9); },
       "@/.vylauncher is a symbolic link"},
      {"hash cache",
       [](Realm& r, Engine&) {
         test::writeFile(r.root / "a.txt", "a");
         hashCache cache = openHashCache(r.root.str());
         cache.storeInstalled(r.root.str(), fileOf("a.txt", "a"));
         return cache.save();
       },
       "@/.vylauncher is a symbolic link"},
      {"saved release",
       [](Realm& r, Engine& e) {
         r.offer(1, {{"game", "game bytes"}});
         if (auto fetched = e.Fetch(); !fetched) return Status(std::unexpected(fetched.error()));
         return e.saveRelease();
       },
       "@/.vylauncher is a symbolic link"},
      {"launch token",
       [](Realm& r, Engine&) {
         auto token = writeLaunchToken(r.root.str(), r.env);
         return token ? Status() : Status(std::unexpected(token.error()));
       },
       "@/.vylauncher is a symbolic link"},
      {"content cache",
       [](Realm& r, Engine& e) {
         auto envelope = decodeContentEnvelope(test::signContentEnvelopeJson(r.contentKey, contentDoc().dump()));
         if (!envelope) return Status(std::unexpected(envelope.error()));
         return e.writeContentCache(*envelope);
       },
       "@/.vylauncher is a symbolic link"},
      // The picture is fetched and cached before the sequence is recorded.
      {"content picture and sequence",
       [](Realm& r, Engine& e) {
         r.server.serve("/v1/launcher-pc/content",
                        test::ok(test::signContentEnvelopeJson(r.contentKey, contentDoc().dump())));
         r.server.serve("/files/launcher-pc/img/hero.png", test::ok(kHero));
         auto loaded = e.LoadLauncherContent();
         return loaded ? Status() : Status(std::unexpected(loaded.error()));
       },
       "launcher content unavailable: remote: record launcher content sequence: @/.vylauncher is a symbolic link; "
       "cache: open @/.vylauncher/content.json: No such file or directory"},
      {"settings defaults",
       [](Realm& r, Engine&) {
         test::ScriptedSource source;
         source.files["config.ini"] = "[video]\nfps=60\n";
         auto installed = installFile(r.root.str(), fileOf("config.ini", "[video]\nfps=60\n"), source, r.env);
         return installed ? Status() : Status(std::unexpected(installed.error()));
       },
       "make dir for config.ini: @/.vylauncher is a symbolic link"},
      {"quarantine",
       [](Realm& r, Engine&) {
         test::writeFile(r.root / "x.dll", "foreign");
         const Status s = errorOf(Quarantine(r.root.str(), "BrimwalVy", kChannel, {"x.dll"}, r.env).Err);
         EXPECT_EQ(test::readFile(r.root / "x.dll"), "foreign");
         return s;
       },
       "@/.vylauncher is a symbolic link"},
      {"folder lock",
       [](Realm& r, Engine&) {
         auto held = lockGameFolder(r.root.str(), std::chrono::milliseconds(0), {}, nopProgress());
         return held ? Status() : Status(std::unexpected(held.error()));
       },
       "lock the game folder: @/.vylauncher is a symbolic link"},
      // The update and the launch stop at the lock, before the network or any file.
      {"update",
       [](Realm& r, Engine& e) {
         r.offer(1, {{"game", "game bytes"}});
         auto updated = e.Update({});
         EXPECT_TRUE(r.server.requests().empty());
         return updated ? Status() : Status(std::unexpected(updated.error()));
       },
       "lock the game folder: @/.vylauncher is a symbolic link"},
      {"launch",
       [](Realm& r, Engine& e) {
         Release release;
         release.Files = {fileOf("game", "game bytes")};
         release.Launch.Exe = "game";
         test::writeFile(r.root / "game", "game bytes");
         return e.Launch(release);
       },
       "lock the game folder: @/.vylauncher is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    realm.mark();
    test::TempDir elsewhere;
    const std::string link = realm.root / ".vylauncher", target = elsewhere / "launcher";
    fs::rename(link, target);
    fs::create_directory_symlink(target, link);
    const auto before = test::treeOf(elsewhere.path());
    auto engine = realm.engine();

    const Status s = c.write(realm, *engine);
    std::string want = c.want;
    for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at + 1)) {
      want.replace(at, 1, realm.root.str());
    }
    EXPECT_EQ(s ? std::string("written") : s.error().text(), want);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::treeOf(elsewhere.path()), before);
  }
}

}  // namespace
}  // namespace vy::core
