/*
 * Reads and writes small pieces of XML by searching the text, without building a tree. xmlBlocks
 * and xmlValue find an element's start with openTag and its end with the first matching close tag,
 * so an element nested in one of the same name would end the outer one early. xmlBlocks leaves
 * entities alone, so that xmlValue can be run on a block and undo them exactly once.
 */
#include "tools/release-sign/s3_xml.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>

namespace vy::sign {
namespace {

// Finds <name> or <name attr...> (not <nameSuffix>) from pos; returns the index after its '>'.
std::size_t openTag(std::string_view xml, std::string_view name, std::size_t pos, std::size_t* start) {
  std::string tag(1, '<');
  tag.append(name);
  for (;;) {
    const std::size_t at = xml.find(tag, pos);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t after = at + 1 + name.size();
    // The character after the name decides: a search for Key passes over <KeyCount>, where it
    // finds C, and goes on behind the match.
    if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ')) {
      const std::size_t close = xml.find('>', after);
      if (close == std::string_view::npos) return std::string_view::npos;
      *start = at;
      return close + 1;
    }
    pos = after;
  }
}

std::string closeTag(std::string_view name) {
  std::string tag("</");
  tag.append(name);
  tag += '>';
  return tag;
}

}  // namespace

// Goes through the text once and never looks at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string xmlUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i);
    // No semicolon is left in the text, so nothing after this point can be a reference and the
    // rest is copied as it is.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      // For "&#x41;" digits is "41", read in base 16 as 65, the letter A. All digits must be used
      // up, and surrogates or values above 0x10FFFF stay as written, because U8_APPEND_UNSAFE
      // below checks nothing itself.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        out += text.substr(i, semi - i + 1);
      } else {
        char buf[U8_MAX_LENGTH];
        std::size_t n = 0;
        U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
        out.append(buf, n);
      }
    } else {
      out += text.substr(i, semi - i + 1);
    }
    i = semi + 1;
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> xmlBlocks(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  const std::string close = closeTag(name);
  for (std::size_t pos = 0;;) {
    std::size_t start = 0;
    const std::size_t body = openTag(xml, name, pos, &start);
    if (body == std::string_view::npos) break;
    // body is the index after '>', so body - 2 is the character before it.
    if (xml[body - 2] == '/') {  // <name/>
      out.emplace_back();
      pos = body;
      continue;
    }
    const std::size_t end = xml.find(close, body);
    // An element that is never closed ends the search; the blocks found before it are still
    // returned.
    if (end == std::string_view::npos) break;
    out.emplace_back(xml.substr(body, end - body));
    pos = end + close.size();
  }
  return out;
}

std::string xmlValue(std::string_view xml, std::string_view name) {
  const std::string close = closeTag(name);
  std::size_t start = 0;
  const std::size_t body = openTag(xml, name, 0, &start);
  // A missing, self-closing or unclosed element gives "", which a caller cannot tell from an empty
  // one.
  if (body == std::string_view::npos || xml[body - 2] == '/') return "";
  const std::size_t end = xml.find(close, body);
  if (end == std::string_view::npos) return "";
  return xmlUnescape(xml.substr(body, end - body));
}

}  // namespace vy::sign
