// What the envelope reader must make of a text, judged by reading the whole document with the
// library and then taking the three members: their texts (missing or null ones empty), or
// nothing when the text is no JSON, nests too deep, is neither null nor an object at the top,
// or holds a member of another type. Thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/core/release/json_bounded.h"
#include "tests/support/fuzz_json.h"

namespace vy::test {

inline std::optional<std::array<std::string, 3>> fuzzExpectedShape(std::string_view text, const char* docKey) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || fuzzDepth(doc) > core::jsonf::kMaxJsonDepth) return std::nullopt;
  std::array<std::string, 3> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  const std::array<const char*, 3> names{docKey, "sig", "key_id"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = doc.find(names[i]);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[i] = it->get<std::string>();
  }
  return out;
}

}  // namespace vy::test
