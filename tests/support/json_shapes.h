// JSON texts of a chosen nesting depth for tests of the readers' bounds. Stateless.
#pragma once

#include <cstddef>
#include <string>

namespace vy::test {

// depth arrays, each inside the one before: "[[[]]]" for 3.
[[nodiscard]] inline std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// depth objects, each the member "a" of the one before: {"a":{"a":{}}} for 3.
[[nodiscard]] inline std::string nestedObjects(std::size_t depth) {
  std::string open;
  for (std::size_t i = 1; i < depth; ++i) open += R"({"a":)";
  return open + "{}" + std::string(depth > 0 ? depth - 1 : 0, '}');
}

}  // namespace vy::test
