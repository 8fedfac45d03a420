#include "launcher/cmd/vylauncher/config.h"
#include "launcher/cmd/vylauncher/config_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vy::app {
namespace {

TEST(Config, BuiltInValue) {
  const Config& c = builtinConfig();
  EXPECT_EQ(c.Product, "BrimwalVy");
  EXPECT_EQ(c.ContentChannel, "launcher-pc");
  EXPECT_EQ(c.Title, "Brimwal Launcher");
  EXPECT_EQ(c.Channel, VY_TEST_CHANNEL);
  EXPECT_FALSE(c.AssetURL.empty());
  EXPECT_EQ(c.MirrorURLs.size(), 1u);
  EXPECT_TRUE(c.WebsiteURL.empty());
  EXPECT_TRUE(c.NewsURL.empty());
  EXPECT_TRUE(c.DiscordURL.empty());
  EXPECT_TRUE(c.RankingsURL.empty());
  EXPECT_TRUE(c.InstallRoot.empty());
  EXPECT_EQ(c.ConsoleLockWait, std::chrono::seconds(60));
  // Only test builds trust a certificate authority beyond the system's.
  EXPECT_EQ(c.ExtraCAFile, "");
}

TEST(Config, EngineConfigTakesFieldsAndPlacesTheStateFile) {
  Config c = builtinConfig();
  c.InstallRoot = "/games/realm";
  c.MirrorURLs = {"http://127.0.0.1:1", "http://127.0.0.1:2"};
  const core::Config e = engineConfig(c);
  EXPECT_EQ(e.InstallRoot, "/games/realm");
  EXPECT_EQ(e.Product, c.Product);
  EXPECT_EQ(e.AssetURL, c.AssetURL);
  EXPECT_EQ(e.MirrorURLs, c.MirrorURLs);
  EXPECT_EQ(e.Channel, c.Channel);
  EXPECT_EQ(e.ContentChannel, c.ContentChannel);
  EXPECT_EQ(e.StatePath, "/games/realm/.vylauncher/state.json");
  // The window waits for a held folder until it is closed; only the console sets a limit.
  EXPECT_FALSE(e.LockWait);
  EXPECT_TRUE(e.ContentCache.empty());
  EXPECT_EQ(e.Timeout.count(), 0);
  EXPECT_EQ(e.ID(), (core::InstallID{"BrimwalVy", c.Channel}));
}

TEST(Config, JsonRoundTripUsesTheDocumentedKeys) {
  Config c = builtinConfig();
  c.InstallRoot = "/g";
  c.MirrorURLs = {"http://a", "http://b"};
  const nlohmann::json j = c;
  EXPECT_EQ(j.at("asset_url"), c.AssetURL);
  EXPECT_EQ(j.at("mirror_urls"), nlohmann::json({"http://a", "http://b"}));
  EXPECT_EQ(j.at("content_channel"), "launcher-pc");
  EXPECT_EQ(j.at("install_root"), "/g");
  EXPECT_EQ(j.size(), 11u);
  const Config back = j.get<Config>();
  EXPECT_EQ(back.MirrorURLs, c.MirrorURLs);
  EXPECT_EQ(back.InstallRoot, "/g");
  EXPECT_EQ(back.Title, c.Title);
}

}  // namespace
}  // namespace vy::app
