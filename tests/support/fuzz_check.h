// What the libFuzzer targets share: an invariant check that aborts, so that libFuzzer (and the
// seed replay of the ordinary build) stops at the input that broke it, and the splitting of one
// input into several texts. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vy::test {

[[noreturn]] inline void fuzzBroken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void fuzzCheck(bool ok, const char* what) {
  if (!ok) fuzzBroken(what);
}

inline std::string_view fuzzText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every newline into exactly n texts; missing ones are empty and the last
// keeps any further newlines, so every input means something.
inline std::vector<std::string_view> fuzzLines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t at = text.find('\n');
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

}  // namespace vy::test
