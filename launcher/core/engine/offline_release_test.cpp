// The release that may start without the network, against a real loopback realm that is
// then taken down: only the accepted release, only while the folder still matches it, and
// only when the servers could not be reached at all.
#include "launcher/core/engine/offline_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/store/paths.h"
#include "tests/support/engine_realm.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using enginetest::Realm;

const std::vector<std::pair<std::string, std::string>> kFiles = {{"bin/game", std::string(300, 'g')},
                                                                 {"data/a.pak", std::string(200, 'a')}};

nlohmann::json offerTwo(Realm& realm, std::uint64_t sequence) {
  return realm.offer(sequence, kFiles, [](nlohmann::json& r) { r["files"][0]["critical"] = true; });
}

TEST(OfflineRelease, OnlyTheAcceptedIntactReleaseAfterUnreachableServers) {
  struct Case {
    const char* name;
    // Changes the folder (or the realm) after the update of release #2 and before the
    // failing one.
    std::function<void(Realm&)> spoil;
    bool serverDown;  // else the realm answers, with a 404 for the release
    bool offline;
  };
  const auto saved = [](Realm& r) { return joinInstall(r.root.str(), kSavedReleaseName); };
  const Case cases[] = {
      {"servers down, folder intact", [](Realm&) {}, true, true},
      {"the realm answers 404", [](Realm&) {}, false, false},
      {"no saved release", [&](Realm& r) { std::filesystem::remove(saved(r)); }, true, false},
      {"saved release altered",
       [&](Realm& r) {
         std::string text = test::readFile(saved(r));
         text[text.find("\"release\":\"") + 12] ^= 1;
         test::writeFile(saved(r), text);
       },
       true, false},
      {"an older genuine release planted",
       [&](Realm& r) { test::writeFile(saved(r), test::signEnvelopeJson(r.releaseKey, r.release(1, kFiles).dump())); },
       true, false},
      {"a newer release signed by a stranger planted",
       [&](Realm& r) {
         test::writeFile(saved(r), test::signEnvelopeJson(test::newKey(), r.release(9, kFiles).dump()));
       },
       true, false},
      {"state lost", [](Realm& r) { std::filesystem::remove(joinInstall(r.root.str(), kStateName)); }, true, false},
      {"a critical file changed", [](Realm& r) { test::writeFile(r.root / "bin/game", std::string(300, 'x')); }, true,
       false},
      {"a plain file changed", [](Realm& r) { test::writeFile(r.root / "data/a.pak", "other"); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    offerTwo(realm, 2);
    realm.mark();
    {
      auto engine = realm.engine();
      auto updated = engine->Update(std::stop_token{});
      ASSERT_TRUE(updated) << updated.error().text();
    }
    c.spoil(realm);
    if (c.serverDown) {
      realm.server.stop();
    } else {
      realm.server.serve(std::string("/v1/") + enginetest::kChannel + "/release", test::status(404));
    }
    auto engine = realm.engine();
    auto failed = engine->Update(std::stop_token{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(is(failed.error(), ErrUnreachable), c.serverDown) << failed.error().text();
    const std::optional<Release> offline = offlineRelease(*engine, failed.error());
    EXPECT_EQ(offline.has_value(), c.offline);
    if (offline && c.offline) {
      EXPECT_EQ(offline->Sequence, 2u);
      EXPECT_EQ(offline->Launch.Exe, "bin/game");
    }
  }
}

// Any other failure keeps the update's failure, even in a folder that would start offline.
TEST(OfflineRelease, NoOtherFailureStartsOffline) {
  Realm realm;
  offerTwo(realm, 2);
  realm.mark();
  auto engine = realm.engine();
  ASSERT_TRUE(engine->Update(std::stop_token{}));
  ASSERT_TRUE(offlineRelease(*engine, wrapAs(ErrUnreachable, "fetch release: Get: refused")));
  for (const Error& e : {wrap(ErrDowngrade, "release #1, already accepted #2"), wrap(ErrBadSignature, "x"),
                         Error("fetch release: HTTP 500"), wrap(ErrTampered, "[bin/game]"), wrap(ErrNotInstall, "x"),
                         wrap(ErrLauncherTooOld, "release needs launcher v3, this is v2"),
                         Error("download data/a.pak: Get \"x\": Couldn't connect to server")}) {
    SCOPED_TRACE(e.text());
    EXPECT_FALSE(offlineRelease(*engine, e));
  }
}

}  // namespace
}  // namespace vy::core
