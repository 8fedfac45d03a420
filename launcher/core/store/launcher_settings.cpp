#include "launcher/core/store/launcher_settings.h"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

constexpr std::int64_t kMostSettingsBytes = 64 * 1024;
constexpr const char* kLimitKey = "download_limit";

nlohmann::json readObject(std::string_view root) {
  Result<std::string> text = readSmallFile(joinInstall(root, kLauncherSettingsName), kMostSettingsBytes);
  if (!text) return nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

launcherSettings loadLauncherSettings(std::string_view root) {
  launcherSettings s;
  const nlohmann::json doc = readObject(root);
  const auto it = doc.find(kLimitKey);
  if (it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
    s.downloadLimit = it->get<std::int64_t>();
  }
  return s;
}

Status saveLauncherSettings(std::string_view root, const launcherSettings& settings) {
  nlohmann::json doc = readObject(root);
  if (settings.downloadLimit > 0) {
    doc[kLimitKey] = settings.downloadLimit;
  } else {
    doc.erase(kLimitKey);
  }
  return writeAtomicBeneath(root, kLauncherSettingsName, doc.dump(), 0644);
}

std::optional<std::int64_t> parseRate(std::string_view text) {
  std::string t = lower(text);
  if (t == "0" || t == "off" || t == "none") return 0;
  for (std::string_view tail : {"b/s", "/s", "b"}) {
    if (t.size() > tail.size() && t.ends_with(tail)) {
      t.resize(t.size() - tail.size());
      break;
    }
  }
  std::int64_t unit = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'k':
        unit = 1024;
        break;
      case 'm':
        unit = 1024 * 1024;
        break;
      case 'g':
        unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit > 1) t.pop_back();
  }
  if (t.empty() || t.size() > 15) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

}  // namespace vy::core
