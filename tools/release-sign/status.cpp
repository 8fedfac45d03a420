#include "tools/release-sign/status.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/options.h"
#include "tools/release-sign/signing.h"
#include "tools/release-sign/tree_reader.h"

namespace vy::sign {
namespace {

using core::Error;

constexpr std::int64_t kEnvelopeLimit = 64 << 20;
constexpr std::int64_t kContentLimit = 2 << 20;
constexpr std::size_t kShownMissing = 10;

constexpr std::string_view kHelp =

    "usage: vy-release-sign status TARGET [--channel C]... [--key KEY]\n"
    "         [--content-key KEY] [--check] [--endpoint URL]\n"
    "\n"
    "Shows what is live on TARGET (a published folder, s3://BUCKET/PREFIX, or the\n"
    "public base URL launchers use): per channel the live release (sequence, version,\n"
    "issued, valid until, key id, files and bytes), the launcher content, and the\n"
    "releases kept in history. A folder or a bucket names its channels; a base URL\n"
    "needs --channel (history cannot be listed over HTTP).\n"
    "  --key KEY     also check the releases' signatures with this key (its public\n"
    "                half)\n"
    "  --content-key KEY\n"
    "                also check the launcher content's signature with this key (its\n"
    "                public half)\n"
    "  --check       check that every object, files/ entry, index and piece the live\n"
    "                releases need is there with its size; status 1 when something is\n"
    "                missing\n";

std::string timeOr(const core::Timestamp& t, std::string_view none) {
  return t.isZero() ? std::string(none) : t.text();
}

std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || std::to_string(v) != name) return std::nullopt;
  return v;
}

struct Channels {
  std::set<std::string> releases, contents;
  bool listed = false;
};

core::Result<Channels> channelsOf(TreeReader& tree) {
  auto keys = tree.list("v1/");
  if (!keys) return core::fail(keys.error());
  Channels c;
  if (!*keys) return c;
  c.listed = true;
  for (const std::string& k : **keys) {
    const auto slash = k.find('/');
    if (slash == std::string::npos) continue;
    const std::string rest = k.substr(slash + 1);
    if (rest == "release") c.releases.insert(k.substr(0, slash));
    if (rest == "content") c.contents.insert(k.substr(0, slash));
  }
  return c;
}

}  // namespace

int statusCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Options o = readOptions(
      args, {.single = {"--key", "--content-key", "--endpoint"}, .repeatable = {"--channel"}, .flags = {"--check"}});
  if (const auto done = helpOrUsage(o, kHelp, out, err)) return *done;
  const std::vector<std::string>& operands = o.operands;
  const std::vector<std::string> channels = o.all("--channel");
  const std::string *keyPath = o.one("--key"), *contentKeyPath = o.one("--content-key"),
                    *endpoint = o.one("--endpoint");
  const bool check = o.has("--check");
  if (operands.size() != 1) {
    err << "vy-release-sign: status takes one TARGET\n" << kHelp;
    return 2;
  }
  const auto failWith = [&](const Error& e) {
    err << "vy-release-sign: status: " << e.text() << '\n';
    return 1;
  };
  // The public halves of the keys given, as launchers hold them.
  const auto keysOf = [](const std::string* path) -> core::Result<std::optional<core::KeyMap>> {
    if (path == nullptr) return std::optional<core::KeyMap>();
    auto key = loadPrivateKey(*path);
    if (!key) return core::fail(key.error());
    return std::optional<core::KeyMap>(core::KeyMap{{key->keyID(), key->publicKey}});
  };
  auto keys = keysOf(keyPath);
  if (!keys) return failWith(keys.error());
  auto contentKeys = keysOf(contentKeyPath);
  if (!contentKeys) return failWith(contentKeys.error());
  auto tree = openTree(operands[0], endpoint);
  if (!tree) return failWith(tree.error());
  auto found = channelsOf(**tree);
  if (!found) return failWith(found.error());
  std::set<std::string> releaseChannels = found->releases, contentChannels = found->contents;
  if (!channels.empty()) {
    releaseChannels = {channels.begin(), channels.end()};
    contentChannels = releaseChannels;
  } else if (!found->listed) {
    err << "vy-release-sign: status: " << operands[0]
        << " cannot be listed; name the channels with --channel (for example --channel macos-arm64 --channel "
           "launcher-pc)\n";
    return 2;
  }

  bool incomplete = false, anything = false;
  for (const std::string& channel : releaseChannels) {
    const std::string key = "v1/" + channel + "/release";
    auto text = (*tree)->get(key, kEnvelopeLimit);
    if (!text) return failWith(text.error());
    if (!*text) continue;
    anything = true;
    auto envelope = core::decodeEnvelope(**text);
    if (!envelope) return failWith(core::prefixed((*tree)->shown(key), envelope.error()));
    core::Result<core::Release> release = core::fail(Error("not read"));
    std::string signature = "signature not checked (no --key)";
    if (*keys) {
      release = envelope->Verify(**keys);
      if (!release) return failWith(core::prefixed((*tree)->shown(key) + " does not verify", release.error()));
      signature = "signature verifies";
    } else {
      auto raw = core::base64Decode(envelope->Release);
      if (!raw) return failWith(Error((*tree)->shown(key) + ": release is not base64"));
      release = core::decodeValidRelease(core::asText(*raw));
      if (!release) return failWith(core::prefixed((*tree)->shown(key), release.error()));
    }
    std::int64_t bytes = 0;
    for (const core::File& f : release->Files) bytes += f.Size;
    out << fmt::format(
        "channel {}: live release {}, version \"{}\", issued {}, valid until {}, key id {}, {} files, "
        "{}; {}\n",
        channel, release->Sequence, release->Version, timeOr(release->Issued, "(none)"),
        timeOr(release->ValidUntil, "(none)"), envelope->KeyID, release->Files.size(), shownBytes(bytes), signature);
    auto history = (*tree)->list("history/" + channel + "/");
    if (!history) return failWith(history.error());
    if (*history) {
      std::vector<std::uint64_t> kept;
      for (const std::string& name : **history) {
        if (auto seq = sequenceOf(name)) kept.push_back(*seq);
      }
      std::sort(kept.begin(), kept.end());
      std::string list;
      for (const std::uint64_t s : kept) list += (list.empty() ? "" : ", ") + std::to_string(s);
      out << "  history: " << (list.empty() ? "(none)" : list) << '\n';
    }
    if (check) {
      auto needed = checkNeeded(**tree, *release);
      if (!needed) return failWith(needed.error());
      if (needed->missing.empty()) {
        out << fmt::format("  check: all {} objects, entries, indexes and pieces it needs are there\n",
                           needed->checked);
      } else {
        incomplete = true;
        out << fmt::format("  check: {} of {} missing or wrong:\n", needed->missing.size(), needed->checked);
        for (std::size_t i = 0; i < needed->missing.size() && i < kShownMissing; ++i)
          out << "    " << needed->missing[i] << '\n';
        if (needed->missing.size() > kShownMissing)
          out << fmt::format("    (and {} more)\n", needed->missing.size() - kShownMissing);
      }
    }
  }
  for (const std::string& channel : contentChannels) {
    const std::string key = "v1/" + channel + "/content";
    auto text = (*tree)->get(key, kContentLimit);
    if (!text) return failWith(text.error());
    if (!*text) continue;
    anything = true;
    auto envelope = core::decodeContentEnvelope(**text);
    if (!envelope) return failWith(core::prefixed((*tree)->shown(key), envelope.error()));
    core::Result<core::LauncherContent> content = core::fail(Error("not read"));
    std::string signature = "signature not checked (no --content-key)";
    if (*contentKeys) {
      // As a launcher takes it: the signature first, then the document it covers.
      content = core::VerifyContent(*envelope, **contentKeys);
      if (!content) return failWith(core::prefixed((*tree)->shown(key) + " does not verify", content.error()));
      signature = "signature verifies";
    } else {
      auto raw = core::base64Decode(envelope->Content);
      if (!raw) return failWith(Error((*tree)->shown(key) + ": content is not base64"));
      content = core::decodeLauncherContent(core::asText(*raw));
      if (!content) return failWith(core::prefixed((*tree)->shown(key), content.error()));
    }
    out << fmt::format("content {}: sequence {}, issued {}, expires {}, key id {}, {} news items{}; {}\n", channel,
                       content->Sequence, timeOr(content->Issued, "(none)"), timeOr(content->Expires, "(never)"),
                       envelope->KeyID, content->News.size(), content->Hero ? ", a hero picture" : "", signature);
  }
  if (!anything) {
    out << "nothing is live on " << operands[0] << '\n';
    return check ? 1 : 0;
  }
  return incomplete ? 1 : 0;
}

}  // namespace vy::sign
