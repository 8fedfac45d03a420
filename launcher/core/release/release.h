// The release manifest of one channel: records, JSON form and validation. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/chunk_ref.h"
#include "launcher/core/release/timestamp.h"

namespace vy::core {

struct File {
  std::string Path;  // relative; slashes or backslashes
  std::int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, either case
  bool Critical = false;
  bool Executable = false;
  // The piece index of delta updates; absent for a file only ever fetched whole.
  optionalChunkRef Chunks = std::nullopt;
};

struct Launch {
  std::string Exe;
  std::vector<std::string> Args;
  std::string Cwd;
};

struct Release {
  std::string Channel;
  std::uint64_t Sequence = 0;
  std::string Version;
  Timestamp Issued;
  std::int64_t MinLauncher = 0;
  Timestamp ValidUntil;
  std::vector<File> Files;
  ::vy::core::Launch Launch;
  std::string Notes;

  // Copies of the files marked critical, in release order.
  [[nodiscard]] std::vector<File> Critical() const;
};

// Reads a release from JSON: unknown keys ignored, missing keys left at zero, a value of
// the wrong type (or a bad time) fails the whole document with the reader's description.
[[nodiscard]] Result<Release> decodeRelease(std::string_view json);
// The JSON form (for operators' tools; the launcher never writes releases). Times keep their text.
[[nodiscard]] nlohmann::json releaseToJson(const Release& r);
// One element of "files" as releaseToJson writes it: false flags and an absent index left out.
[[nodiscard]] nlohmann::json fileToJson(const File& f);

// The checks every release passes before anyone uses it; errors wrap ErrMalformedRelease.
[[nodiscard]] Status validate(const Release& r);

// A release as the launcher takes it from signed bytes: decoded (a reader failure wraps
// ErrMalformedRelease) and validated. Verify uses it once the signature holds; the signing
// tool uses it so that it never signs what launchers refuse.
[[nodiscard]] Result<Release> decodeValidRelease(std::string_view json);

// The window of the document that decodeValidReleaseBase64 holds at a time.
inline constexpr std::size_t kReleaseWindow = std::size_t{1} << 20;
// decodeValidRelease of the document that base64 spells, which the caller has decoded whole
// once already (to check its signature), so that it is known to be valid base64. A document
// in the signing tool's compact form is read a window at a time and never held whole beside
// its base64 and its records; any other is decoded whole and read as decodeValidRelease
// reads it. windowed, when given, tells which way it went.
[[nodiscard]] Result<Release> decodeValidReleaseBase64(std::string_view base64, std::size_t window = kReleaseWindow,
                                                       bool* windowed = nullptr);

}  // namespace vy::core
