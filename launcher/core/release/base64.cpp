#include "launcher/core/release/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace vy::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  map.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

Error corrupt(std::size_t at) { return errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Quantum by quantum. The message names the first byte that cannot stand where it is: a
// foreign byte or misplaced "=" itself, the byte after the padding, the end of the text where
// a second "=" is missing, and the start of a quantum that the text ends inside.
Result<Bytes> base64Decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3);
  std::size_t si = 0;
  std::size_t o = 0;
  // Quanta of the alphabet alone, three bytes each, before the last quantum (which may hold
  // padding): a signed release is megabytes of them. Anything else goes to the loop below.
  for (; si + 4 < text.size(); si += 4, o += 3) {
    const std::uint8_t a = kDecodeMap[static_cast<unsigned char>(text[si])];
    const std::uint8_t b = kDecodeMap[static_cast<unsigned char>(text[si + 1])];
    const std::uint8_t c = kDecodeMap[static_cast<unsigned char>(text[si + 2])];
    const std::uint8_t d = kDecodeMap[static_cast<unsigned char>(text[si + 3])];
    if (((a | b | c | d) & 0xc0) != 0) break;  // kInvalid has the high bits, every value is below 64
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
  }
  out.resize(o);
  while (si < text.size()) {
    std::array<std::uint8_t, 4> quantum{};
    std::size_t have = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == text.size()) return fail(corrupt(si - j));  // too short for a full quantum
      const auto in = static_cast<unsigned char>(text[si]);
      ++si;
      const std::uint8_t value = kDecodeMap[in];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (in != '=') return fail(corrupt(si - 1));
      // Padding: only in the last two places of the final quantum.
      if (j < 2) return fail(corrupt(si - 1));
      if (j == 2) {
        if (si == text.size()) return fail(corrupt(text.size()));  // "=" where "==" is needed
        if (text[si] != '=') return fail(corrupt(si - 1));
        ++si;
      }
      if (si < text.size()) return fail(corrupt(si));  // data after the padding
      have = j;
      break;
    }
    const std::uint32_t v = (std::uint32_t{quantum[0]} << 18) | (std::uint32_t{quantum[1]} << 12) |
                            (std::uint32_t{quantum[2]} << 6) | quantum[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (have == 4) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace vy::core
