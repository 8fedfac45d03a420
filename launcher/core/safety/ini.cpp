/*
 * Turns settings text into lines that carry their section and key, and builds a merged file from
 * the player's text and the defaults. parseIni reads both sides, so names compare lower-cased
 * while the text stays as written. MergeIni first indexes the player's lines, then walks the
 * defaults once: settings for a section the player has are queued under a line index, and sections
 * the player lacks are collected as blocks for the end. Output is put together only after that
 * walk, and the labels decide whether there is anything to write.
 */
#include "launcher/core/safety/ini.h"

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "launcher/core/release/unicode_text.h"

namespace vy::core {
namespace {

// Windows editors begin UTF-8 files with it; it belongs to no line.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

enum class Kind { Header, Comment, Blank, Setting, Other };

Kind kindOf(const iniLine& line) {
  if (line.header) return Kind::Header;
  if (!line.key.empty()) return Kind::Setting;
  const std::string_view t = trimSpace(line.text);
  if (t.empty()) return Kind::Blank;
  if (t[0] == ';' || t[0] == '#') return Kind::Comment;
  return Kind::Other;
}

// The NUL between the parts keeps section "ab" with key "c" apart from section "a" with key "bc".
std::string settingID(const std::string& section, const std::string& key) {
  std::string id = section;
  id += '\0';
  id += key;
  return id;
}

// The key is taken from the text because line.key is lower-cased: "NewKey = 1" under "[A]" gives
// "a/NewKey".
std::string label(const iniLine& line) {
  return (line.section.empty() ? std::string("(top)") : line.section) + "/" + keyLabel(line.text);
}

}  // namespace

bool isIniComment(std::string_view text) {
  const std::string_view t = trimSpace(text);
  return !t.empty() && (t[0] == ';' || t[0] == '#');
}

std::string keyLabel(std::string_view text) {
  const std::string_view t = trimSpace(text);
  return std::string(trimSpace(t.substr(0, t.find('='))));
}

std::vector<iniLine> parseIni(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  // Only one LF goes, so "a\n\n" still gives "a" and a blank line, while a lone "\n" leaves no
  // text and so no lines.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<iniLine> lines;
  if (text.empty()) return lines;

  std::string section;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    iniLine line;
    line.text = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string_view t = trimSpace(line.text);
    const std::size_t close = t.find(']');
    // Text after the first "]" is ignored. Without a "]" the line goes on to the setting test, so
    // "[a=b" is a setting with key "[a".
    if (!t.empty() && t[0] == '[' && close != std::string_view::npos) {
      line.header = true;
      section = std::string(trimSpace(lowerCase(t.substr(1, close - 1))));
    } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
      const std::size_t eq = t.find('=');
      if (eq != std::string_view::npos && eq >= 1) line.key = std::string(trimSpace(lowerCase(t.substr(0, eq))));
    }
    line.section = section;
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

IniMerge MergeIni(std::string_view current, std::string_view defaults) {
  const std::vector<iniLine> cur = parseIni(current);
  const std::vector<iniLine> def = parseIni(defaults);

  // Where a new setting of a known section goes: after the last line of the section's last
  // occurrence that is not blank; -1 (before the first line) when there is none.
  std::unordered_set<std::string> knownSections{""};
  std::unordered_set<std::string> knownSettings;
  std::unordered_map<std::string, std::ptrdiff_t> lastLine;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    const iniLine& l = cur[i];
    knownSections.insert(l.section);
    if (!l.key.empty()) knownSettings.insert(settingID(l.section, l.key));
    // Header lines count here, so a section with nothing under its header still has a place for
    // new settings.
    if (!trimSpace(l.text).empty()) lastLine[l.section] = static_cast<std::ptrdiff_t>(i);
  }
  const auto insertionPoint = [&](const std::string& section) {
    // Among known sections only the empty one can be missing here, since any other was opened by a
    // header line, which is not blank.
    const auto it = lastLine.find(section);
    return it == lastLine.end() ? std::ptrdiff_t{-1} : it->second;
  };

  std::vector<std::string> comments;
  std::optional<std::string> pendingSection;
  std::vector<std::string> pendingLines;
  std::vector<std::string> tail;
  std::map<std::ptrdiff_t, std::vector<std::string>> insertions;
  std::vector<std::string> labels;

  const auto flush = [&] {
    if (pendingSection && !pendingLines.empty()) {
      if (!tail.empty() || !cur.empty()) tail.emplace_back();
      tail.insert(tail.end(), pendingLines.begin(), pendingLines.end());
    }
    pendingSection.reset();
    pendingLines.clear();
  };

  for (const iniLine& d : def) {
    switch (kindOf(d)) {
      case Kind::Header:
        flush();
        if (!knownSections.contains(d.section)) {
          pendingSection = d.section;
          pendingLines = comments;
          pendingLines.push_back(d.text);
        }
        comments.clear();
        break;
      case Kind::Comment:
        comments.push_back(d.text);
        break;
      case Kind::Blank:
      case Kind::Other:
        comments.clear();
        break;
      case Kind::Setting:
        if (!knownSections.contains(d.section)) {
          // Inside the block of a section the player lacks: copied as the defaults have it.
          pendingLines.insert(pendingLines.end(), comments.begin(), comments.end());
          pendingLines.push_back(d.text);
          labels.push_back(label(d));
        } else if (const std::string id = settingID(d.section, d.key); !knownSettings.contains(id)) {
          // The place depends only on the player's lines, so several additions to one section
          // share a list and keep the order of the defaults.
          auto& at = insertions[insertionPoint(d.section)];
          at.insert(at.end(), comments.begin(), comments.end());
          at.push_back(d.text);
          // A key given twice for a known section is added once, with the first value.
          knownSettings.insert(id);
          labels.push_back(label(d));
        }
        comments.clear();
        break;
    }
  }
  flush();

  // A default section that has a header but no settings gives no label, so on its own it leaves
  // the file as it is.
  if (labels.empty()) return {std::string(current), {}};

  // The player's byte-order mark stays first; a file that holds nothing else counts as empty.
  const bool bom = current.starts_with(kBom);
  const bool empty = current.size() == (bom ? kBom.size() : 0);
  std::string_view eol = "\n";
  // One CR LF in the player's file is enough to end every output line with CR LF.
  if (current.find("\r\n") != std::string_view::npos || (empty && defaults.find("\r\n") != std::string_view::npos)) {
    eol = "\r\n";
  }
  std::string out;
  out.reserve(current.size() + defaults.size() + 64);
  if (bom) out += kBom;
  const auto emit = [&](const std::string& line) {
    out += line;
    out += eol;
  };
  const auto emitInsertions = [&](std::ptrdiff_t at) {
    if (const auto it = insertions.find(at); it != insertions.end()) {
      for (const std::string& line : it->second) emit(line);
    }
  };
  emitInsertions(-1);
  for (std::size_t i = 0; i < cur.size(); ++i) {
    emit(cur[i].text);
    emitInsertions(static_cast<std::ptrdiff_t>(i));
  }
  for (const std::string& line : tail) emit(line);
  return {std::move(out), std::move(labels)};
}

}  // namespace vy::core
