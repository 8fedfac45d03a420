/*
 * Stores a folder's install identity as a small JSON file and later compares it with the expected
 * one. MarkInstall writes the text that encodeInstallMarker builds; IsInstall reads it back within
 * a size and a nesting limit and turns every failure into false, which requireInstall reports as
 * ErrNotInstall.
 */
#include "launcher/core/safety/install_marker.h"

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/json_bounded.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// A marker holds two short texts; a larger file is not one.
constexpr std::int64_t kInstallMarkerLimit = 1 << 20;

}  // namespace

std::string encodeInstallMarker(std::string_view product, std::string_view channel) {
  // Keeps insertion order; the plain json type would sort the keys and put channel first.
  nlohmann::ordered_json j;
  j["product"] = std::string(product);
  j["channel"] = std::string(channel);
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status MarkInstall(const std::string& folder, std::string_view product, std::string_view channel) {
  return writeAtomicBeneath(folder, kInstallMarkerName, encodeInstallMarker(product, channel), 0644);
}

bool IsInstall(const std::string& folder, std::string_view product, std::string_view channel) {
  const auto bytes = readSmallFile(joinInstall(folder, kInstallMarkerName), kInstallMarkerLimit);
  if (!bytes) return false;
  const auto parsed = jsonf::parseBounded(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& j = *parsed;
  std::string gotProduct;
  std::string gotChannel;
  // Members the identity does not define are ignored; a member of the wrong type spoils it.
  if (const auto it = j.find("product"); it != j.end()) {
    // A null counts like a missing member: the text stays empty and so matches only an empty
    // expected value.
    if (!it->is_string() && !it->is_null()) return false;
    if (it->is_string()) gotProduct = it->get<std::string>();
  }
  if (const auto it = j.find("channel"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return false;
    if (it->is_string()) gotChannel = it->get<std::string>();
  }
  return gotProduct == product && slashEqual(gotChannel, channel);
}

Status requireInstall(const std::string& folder, std::string_view product, std::string_view channel) {
  if (IsInstall(folder, product, channel)) return {};
  // The cause is not carried along: a missing, unreadable or foreign marker gives the same error.
  return fail(wrap(ErrNotInstall, folder));
}

}  // namespace vy::core
