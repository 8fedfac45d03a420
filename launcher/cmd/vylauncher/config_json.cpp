/*
 * Converts Config to and from JSON through two free functions that nlohmann finds by argument
 * type, so they must stay in Config's namespace. Both name the same keys: one changed on a single
 * side would silently stop surviving a round trip.
 */
#include "launcher/cmd/vylauncher/config_json.h"

#include <nlohmann/json.hpp>

namespace vy::app {

void to_json(nlohmann::json& j, const Config& c) {
  j = nlohmann::json{
      {"product", c.Product},
      {"asset_url", c.AssetURL},
      {"mirror_urls", c.MirrorURLs},
      {"channel", c.Channel},
      {"content_channel", c.ContentChannel},
      {"title", c.Title},
      {"website_url", c.WebsiteURL},
      {"news_url", c.NewsURL},
      {"discord_url", c.DiscordURL},
      {"rankings_url", c.RankingsURL},
      {"install_root", c.InstallRoot},
  };
}

void from_json(const nlohmann::json& j, Config& c) {
  // A missing or null key leaves the field as it was, so a partial document overlays the values
  // already in c; a value of the wrong type throws.
  const auto get = [&j](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  get("product", c.Product);
  get("asset_url", c.AssetURL);
  get("mirror_urls", c.MirrorURLs);
  get("channel", c.Channel);
  get("content_channel", c.ContentChannel);
  get("title", c.Title);
  get("website_url", c.WebsiteURL);
  get("news_url", c.NewsURL);
  get("discord_url", c.DiscordURL);
  get("rankings_url", c.RankingsURL);
  get("install_root", c.InstallRoot);
}

}  // namespace vy::app
