// libFuzzer target: the accepted-sequence file as found on disk. Opening never fails; every
// key reads as the file says when the file is sound, and as 0 when any part of it is damaged;
// the value for a key never exceeds what the channel lookup finds; and a save after a raise
// reads back exactly what was in memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/release/state.h"
#include "tests/support/fuzz_check.h"
#include "tests/support/fuzz_json.h"
#include "tests/support/temp_dir.h"

using vy::test::fuzzCheck;

namespace {

constexpr std::size_t kStateFileLimit = 1 << 20;
constexpr const char* kProbe = "fuzz:probe-channel";

struct Expected {
  std::vector<std::string> keys;             // every key the file names
  std::map<std::string, std::uint64_t> map;  // what a sound file holds; empty when damaged
};

// The accepted map as the file's rules read it: a null member is 0, a negative, fractional or
// other value spoils the whole file, and so does anything but an object at the top.
Expected expectedOf(std::string_view text) {
  Expected out;
  const auto doc = text.size() > kStateFileLimit ? std::nullopt : vy::test::fuzzReadBounded(text);
  if (!doc || !doc->is_object()) return out;
  const auto it = doc->find("accepted");
  if (it == doc->end() || it->is_null() || !it->is_object()) return out;
  bool sound = true;
  for (const auto& [key, value] : it->items()) {
    out.keys.push_back(key);
    if (value.is_null()) {
      out.map[key] = 0;
    } else if (value.is_number_unsigned()) {
      out.map[key] = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      out.map[key] = value.get<std::uint64_t>();
    } else {
      sound = false;
    }
  }
  if (!sound) out.map.clear();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vy::test::TempDir dir;
  const std::string path = dir / "state.json";
  const std::string_view text = vy::test::fuzzText(data, size);
  vy::test::writeFile(path, text);

  const Expected want = expectedOf(text);
  const auto state = vy::core::OpenState(path);
  std::vector<std::string> keys = want.keys;
  keys.push_back(kProbe);
  keys.push_back("");
  for (const std::string& key : keys) {
    const auto it = want.map.find(key);
    const std::uint64_t value = state->HighestAccepted(key);
    fuzzCheck(value == (it == want.map.end() ? 0 : it->second), "a key reads otherwise than the file says");
    fuzzCheck(state->HighestAcceptedFor("", key) >= value, "the channel lookup found less than the key itself");
  }

  const std::uint64_t probe = state->HighestAccepted(kProbe);
  const bool raise = probe < UINT64_MAX;
  if (raise) fuzzCheck(state->Accept(kProbe, probe + 1).has_value(), "saving a raised watermark failed");
  const auto reread = vy::core::OpenState(path);
  for (const std::string& key : keys) {
    fuzzCheck(reread->HighestAccepted(key) == state->HighestAccepted(key), "a saved watermark reads back otherwise");
  }
  if (raise) fuzzCheck(reread->HighestAccepted(kProbe) == probe + 1, "the raised watermark was not saved");
  return 0;
}
