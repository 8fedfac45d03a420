// The `content` command of vy-release-sign: launcher content with its hero image, measured,
// checked as launchers check it, signed and laid out for the asset server. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "tools/release-sign/publish_target.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {

struct WrittenAsset {
  std::string path;  // below out, as written
  std::int64_t size = 0;
  std::string sha256;
};

struct WrittenContent {
  std::string channel;
  std::uint64_t sequence = 0;
  std::vector<WrittenAsset> assets;
  std::string envelopePath;  // below out
};

// Fills in the size and SHA-256 of the hero from its file below assetsDir, signs the document
// (written compactly) only when launchers would accept it, then writes the hero to
// out/files/<channel>/<path> and, last, the envelope to out/v1/<channel>/content, each through
// a temporary and a rename. Every check comes before the first write, so a refusal writes nothing.
// live is the sequence of the content live now, if any: a document without a sequence (or 0)
// gets the next one, and one not above it is refused.
[[nodiscard]] core::Result<WrittenContent> writeLauncherContent(const KeyPair& key, std::string_view contentJson,
                                                                const std::string& assetsDir, const std::string& out,
                                                                std::optional<std::uint64_t> live = std::nullopt);

// The same into a target (a bucket): the hero, then the envelope.
[[nodiscard]] core::Result<WrittenContent> writeLauncherContent(const KeyPair& key, std::string_view contentJson,
                                                                const std::string& assetsDir, PublishTarget& target,
                                                                std::optional<std::uint64_t> live = std::nullopt);

// The content channel the launcher's built-in configuration reads.
inline constexpr std::string_view kLauncherContentChannel = "launcher-pc";

// The command line: args are those after the command word. Returns the exit status.
int contentCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vy::sign
