// Test-only helpers of the safety tests: release records over real contents and saved,
// signed release copies. Not thread-safe (tests run one at a time).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/release/crypto.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/paths.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::test {

inline constexpr std::string_view kProduct = "BrimwalVy";
inline constexpr std::string_view kChannel = "linux-x86_64";

// A release entry whose size and digest are those of content.
inline core::File fileOf(std::string path, std::string_view content) {
  core::File f;
  f.Path = std::move(path);
  f.Size = static_cast<std::int64_t>(content.size());
  f.SHA256 = core::hexEncode(core::sha256(core::asBytes(content)));
  return f;
}

// A valid release of the files; the first one is the launch program.
inline core::Release releaseOf(std::vector<core::File> files, std::string channel = std::string(kChannel)) {
  core::Release r;
  r.Channel = std::move(channel);
  r.Sequence = 1;
  r.Version = "1.0";
  r.Files = std::move(files);
  if (!r.Files.empty()) r.Launch.Exe = r.Files.front().Path;
  return r;
}

// Writes the release, signed with key, where the update pipeline saves it.
inline void saveRelease(const std::string& root, const sign::KeyPair& key, const core::Release& r) {
  writeFile(core::joinInstall(root, core::kSavedReleaseName), signEnvelopeJson(key, core::releaseToJson(r).dump()));
}

}  // namespace vy::test
