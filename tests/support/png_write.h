// Test-only: writes a window dump (tests/support/x_display.h) as an 8-bit RGB PNG, so that a run's
// real window can be looked at. Needs zlib. Thread-compatible.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/x_display.h"

namespace vy::test {

namespace detail {

inline void putCard(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}

inline void putChunk(std::string& out, std::string_view kind, const std::string& data) {
  putCard(out, static_cast<std::uint32_t>(data.size()));
  std::string body(kind);
  body += data;
  out += body;
  putCard(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace detail

// False when the picture cannot be compressed or the file cannot be written.
[[nodiscard]] inline bool writePng(const std::string& path, const XwdImage& img) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(img.height) * (1 + 3 * static_cast<std::size_t>(img.width)));
  for (int y = 0; y < img.height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < img.width; ++x) {
      const std::uint32_t p = img.at(x, y);
      raw += static_cast<char>(p >> 16 & 0xff);
      raw += static_cast<char>(p >> 8 & 0xff);
      raw += static_cast<char>(p & 0xff);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(size);
  std::string header;
  detail::putCard(header, static_cast<std::uint32_t>(img.width));
  detail::putCard(header, static_cast<std::uint32_t>(img.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlacing
  std::string png = "\x89PNG\r\n\x1a\n";
  detail::putChunk(png, "IHDR", header);
  detail::putChunk(png, "IDAT", packed);
  detail::putChunk(png, "IEND", {});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace vy::test
