#include "launcher/core/engine/human_bytes.h"

#include <fmt/format.h>

namespace vy::core {

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = n / kUnit; q >= kUnit && exp < 3; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGT"[exp]);
}

std::string fetchText(std::int64_t toFetch, std::int64_t total) {
  if (toFetch <= 0) return fmt::format("nothing to download: {} is already on this computer", humanBytes(total));
  return fmt::format("downloading {} of {}; the rest is already on this computer", humanBytes(toFetch),
                     humanBytes(total));
}

}  // namespace vy::core
