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
  std::optional<ChunkRef> Chunks = std::nullopt;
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

}  // namespace vy::core
