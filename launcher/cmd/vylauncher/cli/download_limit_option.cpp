#include "launcher/cmd/vylauncher/cli/download_limit_option.h"

#include <string_view>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"
#include "launcher/core/store/launcher_settings.h"

namespace vy::app {

downloadLimitOption downloadLimitOf(const std::vector<std::string>& args) {
  constexpr std::string_view kName = "--download-limit";
  downloadLimitOption out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == kName) {
      value = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a.starts_with(std::string(kName) + "=")) {
      value = a.substr(kName.size() + 1);
    } else {
      continue;
    }
    out.rate = core::parseRate(*value);
    if (!out.rate) {
      out.error = fmt::format("unknown download limit {} (a rate such as 2M or 500K, or off)", core::quote(*value));
      return out;
    }
  }
  return out;
}

}  // namespace vy::app
