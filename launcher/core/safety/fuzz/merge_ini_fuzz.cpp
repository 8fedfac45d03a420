// libFuzzer target: MergeIni keeps the player's file (a leading byte-order mark in front),
// ends it with one line ending, adds every missing default setting, and adding the same
// defaults again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/ini.h"

namespace {

using vy::core::iniLine;
using vy::core::MergeIni;
using vy::core::parseIni;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

std::vector<std::string> splitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      out.emplace_back(text);
      return out;
    }
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

std::set<std::pair<std::string, std::string>> settingsOf(const std::vector<iniLine>& lines) {
  std::set<std::pair<std::string, std::string>> out;
  for (const iniLine& l : lines) {
    if (!l.key.empty()) out.emplace(l.section, l.key);
  }
  return out;
}

std::size_t keyLines(const std::vector<iniLine>& lines) {
  std::size_t n = 0;
  for (const iniLine& l : lines) n += l.key.empty() ? 0 : 1;
  return n;
}

}  // namespace

// Input: two bytes giving the length of the player's file (modulo what is there), then the
// player's file, then the defaults.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split =
      (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8) % (all.size() + 1);
  const std::string_view current = all.substr(0, split);
  const std::string_view defaults = all.substr(split);

  const auto merged = MergeIni(current, defaults);
  const std::vector<iniLine> cur = parseIni(current);
  const std::vector<iniLine> out = parseIni(merged.Bytes);

  // A defaults line that begins with U+FEFF and lands first in a file that had no byte-order
  // mark reads as one afterwards, so its setting no longer counts as present.
  bool markMade = false;
  if (merged.Labels.empty()) {
    check(merged.Bytes == current, "nothing added but the bytes changed");
  } else {
    std::string_view body = merged.Bytes;
    const bool bom = current.starts_with(kBom);
    if (bom) {
      check(body.starts_with(kBom), "the player's byte-order mark was lost");
      body.remove_prefix(kBom.size());
    }
    markMade = !bom && body.starts_with(kBom);
    const bool empty = current.size() == (bom ? kBom.size() : 0);
    const bool crlf =
        current.find("\r\n") != std::string_view::npos || (empty && defaults.find("\r\n") != std::string_view::npos);
    const std::string_view eol = crlf ? "\r\n" : "\n";
    check(body.size() >= eol.size() && body.ends_with(eol), "output does not end with its line ending");
    const std::vector<std::string> lines = splitOn(body.substr(0, body.size() - eol.size()), eol);

    // Every line of the player's file, in order and unchanged.
    std::size_t next = 0;
    for (const std::string& line : lines) {
      if (next < cur.size() && line == cur[next].text) ++next;
    }
    check(next == cur.size(), "a line of the player's file was lost, changed or moved");
    check(lines.size() >= cur.size() + merged.Labels.size(), "fewer lines than the player's plus the added");

    // Exactly one line ending: no blank line of the merge's own at the end.
    if (vy::core::trimSpace(lines.back()).empty()) {
      check(!cur.empty() && vy::core::trimSpace(cur.back().text).empty() && lines.back() == cur.back().text,
            "the merge ended the file with a blank line of its own");
    }
    if (!markMade) {
      check(keyLines(out) == keyLines(cur) + merged.Labels.size(), "label count differs from added settings");
    }
    for (const std::string& label : merged.Labels) check(label.find('/') != std::string::npos, "label without '/'");
  }

  // Every default setting is there afterwards, and a second merge adds nothing.
  if (markMade) return 0;
  const auto have = settingsOf(out);
  for (const auto& s : settingsOf(parseIni(defaults))) check(have.contains(s), "a default setting is missing");
  const auto again = MergeIni(merged.Bytes, defaults);
  check(again.Labels.empty(), "merging the output again added settings");
  check(again.Bytes == merged.Bytes, "merging the output again changed it");
  return 0;
}
