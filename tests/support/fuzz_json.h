// For the fuzz targets of JSON readers: the library's own reading of a text, held against the
// bounded reader every launcher document goes through. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/core/release/json_bounded.h"
#include "tests/support/fuzz_check.h"

namespace vy::test {

// Open containers, the outermost one included.
inline std::size_t fuzzDepth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& v : j) deepest = std::max(deepest, fuzzDepth(v));
  return deepest + 1;
}

// The document as the launcher's bounded reader sees it, after checking that it reads what
// the library reads, except a document nested too deep.
inline std::optional<nlohmann::json> fuzzReadBounded(std::string_view text) {
  const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
  auto bounded = core::jsonf::parseBounded(text);
  if (plain.is_discarded()) {
    fuzzCheck(!bounded, "the bounded reader took a text the library refuses");
    return std::nullopt;
  }
  if (!bounded) {
    fuzzCheck(fuzzDepth(plain) > core::jsonf::kMaxJsonDepth, "the bounded reader refused a document within bounds");
    fuzzCheck(bounded.error().text() == core::jsonf::tooDeepText(), "a deep document was refused for another reason");
    return std::nullopt;
  }
  fuzzCheck(*bounded == plain, "the bounded reader built another document than the library");
  return *std::move(bounded);
}

}  // namespace vy::test
