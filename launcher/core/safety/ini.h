// Parsing game settings files and merging new default settings into the player's file
// without changing anything the player wrote. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vy::core {

struct iniLine {
  std::string text;     // as written, without its line ending
  std::string section;  // trimmed, lower-cased; empty before the first header
  std::string key;      // a setting's key, trimmed and lower-cased; empty otherwise
  bool header = false;
};

// A leading UTF-8 byte-order mark skipped, CR LF read as LF, one final LF dropped, then one
// entry per line; empty text, no lines.
[[nodiscard]] std::vector<iniLine> parseIni(std::string_view bytes);
// Whether the trimmed text begins with ";" or "#".
[[nodiscard]] bool isIniComment(std::string_view text);
// The setting's key as written: the line trimmed, cut before its first "=", trimmed again.
[[nodiscard]] std::string keyLabel(std::string_view text);

struct IniMerge {
  std::string Bytes;
  std::vector<std::string> Labels;  // "section/key" of each added setting; "(top)" before any header
};

// The current file with every setting of the defaults that it lacks, each with the comment
// lines directly above it in the defaults. With nothing to add the current bytes come back
// unchanged and the label list is empty. The current file's byte-order mark stays in front.
[[nodiscard]] IniMerge MergeIni(std::string_view current, std::string_view defaults);

}  // namespace vy::core
