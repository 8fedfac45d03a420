// Peak memory and time of decoding one envelope body through the release envelope decoder,
// for hostile bodies a server or an on-path attacker could send before any signature is
// checked. "gen" writes a body, "decode" reads one whole into memory (as the asset client
// holds it) and decodes it once. Prints figures; asserts nothing. Single-threaded.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "launcher/core/release/envelope.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tail of a body whose padding comes first: the three known members, small and valid.
constexpr std::string_view kKnown = R"("release":"e30=","sig":"","key_id":"k"})";

// A body of exactly size bytes (at least 64) of the named shape.
std::string body(std::string_view kind, std::size_t size) {
  std::string b;
  b.reserve(size);
  auto repeatUntil = [&](std::string_view unit, std::size_t room) {
    while (b.size() + unit.size() <= room) b += unit;
  };
  if (kind == "nested") {  // [[[ ... ]]]
    b.append(size / 2, '[');
    b.append(size - size / 2, ']');
  } else if (kind == "objects") {  // [{},{},...,{}]
    b += "[{}";
    repeatUntil(",{}", size - 1);
    b.append(size - 1 - b.size(), ' ');
    b += ']';
  } else if (kind == "zeros") {  // [0,0,...,0]
    b += "[0";
    repeatUntil(",0", size - 1);
    b.append(size - 1 - b.size(), ' ');
    b += ']';
  } else if (kind == "unknown-array") {  // {"pad":[{},...],<known members>}
    b += R"({"pad":[{})";
    repeatUntil(",{}", size - kKnown.size() - 2);
    b += "],";
    b.append(size - kKnown.size() - b.size(), ' ');
    b += kKnown;
  } else if (kind == "unknown-string") {  // {"pad":"AAA...",<known members>}
    b += R"({"pad":")";
    b.append(size - b.size() - kKnown.size() - 2, 'A');
    b += "\",";
    b += kKnown;
  } else if (kind == "release-string") {  // {"release":"AAA...","sig":"","key_id":"k"}: a big known member
    constexpr std::string_view tail = R"(","sig":"","key_id":"k"})";
    b += R"({"release":")";
    b.append(size - b.size() - tail.size(), 'A');
    b += tail;
  } else {
    return {};
  }
  return b;
}

// Peak resident set of this process so far, from the kernel's own count.
std::string peakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return line.substr(6 + line.substr(6).find_first_not_of(" \t"));
  }
  return "unknown";
}

int usage() {
  std::fputs(
      "usage: hostile_json_bench gen <nested|objects|zeros|unknown-array|unknown-string|release-string> "
      "<file> [MiB=64]\n       hostile_json_bench decode <file>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  if (mode == "gen" && argc >= 4) {
    const std::size_t mib = argc >= 5 ? std::stoul(argv[4]) : 64;
    const std::string b = body(argv[2], mib << 20);
    if (b.empty()) return usage();
    std::ofstream(argv[3], std::ios::binary) << b;
    return 0;
  }
  if (mode != "decode") return usage();

  std::string text;
  {
    std::error_code ec;
    const auto size = std::filesystem::file_size(argv[2], ec);
    std::ifstream in(argv[2], std::ios::binary);
    if (ec || !in) {
      fmt::print(stderr, "cannot open {}\n", argv[2]);
      return 1;
    }
    text.resize(size);  // exactly the body, as the client holds it
    in.read(text.data(), static_cast<std::streamsize>(size));
  }
  const std::string afterRead = peakRss();
  const auto start = Clock::now();
  const auto env = vy::core::decodeEnvelope(text);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string outcome;
  if (env) {
    outcome = fmt::format("decoded: release {} B, sig {} B, key_id {} B", env->Release.size(), env->Sig.size(),
                          env->KeyID.size());
  } else {
    outcome = "refused: " + env.error().text().substr(0, 160);
  }
  fmt::print("body {} B | peak after reading {} | decode {:.1f} ms | peak after decoding {} | {}\n", text.size(),
             afterRead, ms, peakRss(), outcome);
  return 0;
}
