// The launcher configuration's JSON form, under the keys product, asset_url, mirror_urls, ...
// The launcher itself never reads or writes it: only tests link it. Thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "launcher/cmd/vylauncher/config.h"

namespace vy::app {

void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

}  // namespace vy::app
