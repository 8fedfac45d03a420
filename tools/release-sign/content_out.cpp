#include "tools/release-sign/content_out.h"

#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/keys_guard.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/s3_target.h"
#include "tools/release-sign/target_lock.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

constexpr mode_t kServedFile = 0644;
// The asset server serves the envelope with a 2 MiB limit; the document inside is smaller still.
constexpr std::int64_t kMaxContentDocument = 2 * 1024 * 1024;

constexpr std::string_view kHelp =

    "usage: vy-release-sign content --key KEY CONTENT.json ASSETS_DIR OUT\n"
    "       vy-release-sign content --key KEY [--endpoint URL] CONTENT.json\n"
    "         ASSETS_DIR s3://BUCKET/PREFIX\n"
    "\n"
    "Signs launcher content for the asset server. The hero named by CONTENT.json is\n"
    "read from ASSETS_DIR (at its path there), and its size and sha256 are filled in.\n"
    "The document is checked as launchers check it, signed with KEY and written\n"
    "compactly, then:\n"
    "  OUT/files/<channel>/<hero path>   the hero, exactly as signed\n"
    "  OUT/v1/<channel>/content          the content envelope, written last\n"
    "Each file is written through a temporary and a rename; a refusal writes nothing.\n"
    "Without a sequence the document takes the live content's plus one; a sequence\n"
    "not above the live one is refused. content --example prints the document's\n"
    "fields and an example. Into a bucket the same keys, the store and keys as for\n"
    "publish.\n";

constexpr std::string_view kExample =
    "Launcher content: one JSON document, signed with a content key. Lengths are UTF-8 bytes.\n"
    "  schema         1 (required)\n"
    "  channel        the content channel, \"launcher-pc\" for the launcher as built (required)\n"
    "  sequence       larger for every new document; leave it out to take the next one\n"
    "  issued         RFC 3339 time (required)\n"
    "  expires        RFC 3339 time after issued; from then on launchers stop showing it\n"
    "  website_url, community_url, rankings_url   https links, or left out\n"
    "  news           at most 8 items: label (40 bytes), title (96, required), body (600,\n"
    "                 required), url (https)\n"
    "  hero           {\"path\": a .png, .jpg or .jpeg below ASSETS_DIR}; size and sha256 are\n"
    "                 filled in from the file (at most 16 MiB)\n"
    "Example:\n"
    "{\n"
    "  \"schema\": 1,\n"
    "  \"channel\": \"launcher-pc\",\n"
    "  \"issued\": \"2027-01-03T10:00:00Z\",\n"
    "  \"website_url\": \"https://brimwal.example/\",\n"
    "  \"community_url\": \"https://forum.brimwal.example/\",\n"
    "  \"rankings_url\": \"https://brimwal.example/rankings\",\n"
    "  \"news\": [\n"
    "    {\"label\": \"PATCH\", \"title\": \"The north gate is open\", \"body\": \"Travel north again.\",\n"
    "     \"url\": \"https://brimwal.example/news/north-gate\"}\n"
    "  ],\n"
    "  \"hero\": {\"path\": \"img/hero.jpg\"}\n"
    "}\n";

// The sequence of the content live at text (an envelope), if it can be read.
std::optional<std::uint64_t> liveSequenceOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto envelope = core::decodeContentEnvelope(*text);
  if (!envelope) return std::nullopt;
  auto raw = core::base64Decode(envelope->Content);
  if (!raw) return std::nullopt;
  auto content = core::decodeLauncherContent(core::asText(*raw));
  if (!content) return std::nullopt;
  return content->Sequence;
}

std::string joinPath(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

// A channel becomes one folder name on the server, so it must be one plain path element.
bool isFolderName(std::string_view channel) {
  return core::isCleanRel(channel) && core::cleanRel(channel) == channel && channel.find('/') == std::string::npos;
}

}  // namespace

namespace {

struct SignedContent {
  WrittenContent written;
  std::optional<std::string> heroBytes;
  std::string envelopeText;
};

// Everything but the writing: a refusal here writes nothing anywhere.
core::Result<SignedContent> signedContent(const KeyPair& key, std::string_view contentJson,
                                          const std::string& assetsDir, std::optional<std::uint64_t> live) {
  auto doc = core::decodeLauncherContent(contentJson);
  // The launcher's own wrapping of a reader failure.
  if (!doc) return fail(core::decodeValidLauncherContent(contentJson).error());
  const bool nextSequence = doc->Sequence == 0;
  if (nextSequence) {
    doc->Sequence = live ? *live + 1 : 1;
  } else if (live && doc->Sequence <= *live) {
    // Launchers keep the highest sequence they took and refuse anything lower.
    return fail(
        core::errorf("content sequence {} is not above the live content's {}; leave the sequence out to "
                     "take the next one",
                     doc->Sequence, *live));
  }

  // Everything but the measured fields is judged before any file is opened: a hero path that
  // climbs out of ASSETS_DIR is refused here, never read.
  core::LauncherContent provisional = *doc;
  if (provisional.Hero) {
    provisional.Hero->Size = 1;
    provisional.Hero->SHA256 = std::string(64, '0');
  }
  if (auto valid = provisional.Validate(); !valid) return fail(valid.error());
  if (!isFolderName(doc->Channel)) {
    return fail(Error("content channel " + core::quote(doc->Channel) + " cannot be a folder name on the server"));
  }

  std::optional<std::string> heroBytes;
  std::string signedJson;
  try {
    auto j = nlohmann::ordered_json::parse(contentJson);
    if (nextSequence) j["sequence"] = doc->Sequence;
    if (doc->Hero) {
      const std::string source = joinPath(assetsDir, core::cleanRel(doc->Hero->Path));
      auto bytes = core::readSmallFile(source, core::kMaxHeroSize, core::FollowLinks::Yes);
      if (!bytes) return fail(core::prefixed("hero " + core::quote(doc->Hero->Path), bytes.error()));
      auto& hero = j.at("hero");
      hero["size"] = static_cast<std::int64_t>(bytes->size());
      hero["sha256"] = core::hexEncode(core::sha256(core::asBytes(*bytes)));
      heroBytes = std::move(*bytes);
    }
    signedJson = j.dump();
  } catch (const std::exception& e) {
    return fail(Error(std::string("rewrite content document: ") + e.what()));
  }

  // The bytes that are signed are decoded and checked once more, expiry included.
  auto envelope = signContent(key, signedJson);
  if (!envelope) return fail(envelope.error());

  SignedContent out{{doc->Channel, doc->Sequence, {}, joinPath("v1/" + doc->Channel, "content")},
                    std::move(heroBytes),
                    core::encodeContentEnvelope(*envelope)};
  if (out.heroBytes) {
    out.written.assets.push_back({joinPath("files/" + doc->Channel, core::cleanRel(doc->Hero->Path)),
                                  static_cast<std::int64_t>(out.heroBytes->size()),
                                  core::hexEncode(core::sha256(core::asBytes(*out.heroBytes)))});
  }
  return out;
}

}  // namespace

core::Result<WrittenContent> writeLauncherContent(const KeyPair& key, std::string_view contentJson,
                                                  const std::string& assetsDir, const std::string& out,
                                                  std::optional<std::uint64_t> live) {
  FolderTarget tree(out);
  if (auto st = refuseRevokedKey(tree, key); !st) return fail(st.error());
  auto c = signedContent(key, contentJson, assetsDir, live);
  if (!c) return fail(c.error());
  if (c->heroBytes) {
    if (auto st = core::writeAtomic(joinPath(out, c->written.assets[0].path), *c->heroBytes, kServedFile); !st)
      return fail(st.error());
  }
  // Last, so that a reader never finds an envelope naming an asset that is not there yet.
  if (auto st = core::writeAtomic(joinPath(out, c->written.envelopePath), c->envelopeText, kServedFile); !st) {
    return fail(st.error());
  }
  return c->written;
}

core::Result<WrittenContent> writeLauncherContent(const KeyPair& key, std::string_view contentJson,
                                                  const std::string& assetsDir, PublishTarget& target,
                                                  std::optional<std::uint64_t> live) {
  if (auto st = refuseRevokedKey(target, key); !st) return fail(st.error());
  auto c = signedContent(key, contentJson, assetsDir, live);
  if (!c) return fail(c.error());
  if (c->heroBytes) {
    if (auto st = target.writeSmall(c->written.assets[0].path, *c->heroBytes); !st) return fail(st.error());
  }
  if (auto st = target.writeSmall(c->written.envelopePath, c->envelopeText); !st) return fail(st.error());
  return c->written;
}

int contentCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
      args.end()) {
    out << kHelp;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--example") {
    out << kExample;
    return 0;
  }
  std::optional<std::string> keyPath, endpoint;
  std::vector<std::string> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size() && !keyPath) {
      keyPath = args[++i];
    } else if (args[i] == "--endpoint" && i + 1 < args.size() && !endpoint) {
      endpoint = args[++i];
    } else {
      operands.push_back(args[i]);
    }
  }
  if (!keyPath || operands.size() != 3 || (endpoint && !isS3Url(operands[2]))) {
    err << kHelp;
    return 2;
  }
  const auto failWith = [&](const Error& e) {
    err << "vy-release-sign: " << e.text() << '\n';
    return 1;
  };
  auto key = loadPrivateKey(*keyPath);
  if (!key) return failWith(key.error());
  auto doc = core::readSmallFile(operands[0], kMaxContentDocument, core::FollowLinks::Yes);
  if (!doc) return failWith(doc.error());
  std::string channel;
  if (auto parsed = core::decodeLauncherContent(*doc)) channel = parsed->Channel;
  const std::string liveKey = "v1/" + channel + "/content";
  core::Result<WrittenContent> written;
  if (isS3Url(operands[2])) {
    auto where = parseS3Url(operands[2]);
    if (!where) return failWith(where.error());
    auto config = s3ConfigFromEnvironment(endpoint ? &*endpoint : nullptr);
    if (!config) return failWith(config.error());
    const S3Client client(*config, where->bucket);
    if (auto st = client.checkBucket(); !st) return failWith(st.error());
    auto lock = TargetLock::ofBucket(client, where->prefix, "content");
    if (!lock) return failWith(lock.error());
    S3Target target(client, where->prefix);
    auto live = target.readSmall(liveKey, kMaxContentDocument * 2);
    if (!live) return failWith(live.error());
    written = writeLauncherContent(*key, *doc, operands[1], target, liveSequenceOf(*live));
  } else {
    // A refused document leaves no folder behind, so a folder that is not there yet is not locked.
    core::Result<std::unique_ptr<TargetLock>> lock;
    std::error_code ec;
    if (std::filesystem::is_directory(operands[2], ec)) lock = TargetLock::ofFolder(operands[2], "content");
    if (!lock) return failWith(lock.error());
    std::optional<std::string> live;
    if (auto bytes = core::readSmallFile(joinPath(operands[2], liveKey), kMaxContentDocument * 2)) live = *bytes;
    written = writeLauncherContent(*key, *doc, operands[1], operands[2], liveSequenceOf(live));
  }
  if (!written) return failWith(written.error());
  if (written->channel != kLauncherContentChannel) {
    err << "warning: content channel " << core::quote(written->channel) << " is not the launcher's content channel "
        << core::quote(kLauncherContentChannel) << "; launchers as built will not show it\n";
  }
  for (const WrittenAsset& a : written->assets) {
    out << "wrote " << a.path << " (" << a.size << " bytes, sha256 " << a.sha256 << ")\n";
  }
  out << "wrote " << written->envelopePath << " (content #" << written->sequence << " of channel "
      << core::quote(written->channel) << ")\n";
  return 0;
}

}  // namespace vy::sign
