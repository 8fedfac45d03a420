#include "tools/release-sign/rollback.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"
#include "launcher/core/release/timestamp.h"
#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/keys_guard.h"
#include "tools/release-sign/options.h"
#include "tools/release-sign/s3_target.h"
#include "tools/release-sign/signing.h"
#include "tools/release-sign/target_lock.h"
#include "tools/release-sign/tree_reader.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

constexpr std::int64_t kEnvelopeLimit = 64 << 20;
constexpr std::size_t kShownMissing = 10;

constexpr std::string_view kHelp =

    "usage: vy-release-sign rollback TARGET --to N --key KEY [--channel C]\n"
    "         [--endpoint URL]\n"
    "\n"
    "Makes release N of the channel live again, from the history and objects in\n"
    "TARGET (a published folder or s3://BUCKET/PREFIX). Release N is read from\n"
    "TARGET/history/<channel>/N.json and must verify with KEY; it goes live as the\n"
    "next sequence (launchers never take a lower one), signed again with KEY: its\n"
    "files/ entries first, then its history copy, then the live envelope. When N is\n"
    "no longer in the history, or an object, index or piece it needs was pruned,\n"
    "nothing is written and the command says what is missing. --channel is needed\n"
    "when TARGET holds more than one channel. prune --keep K keeps what the K newest\n"
    "releases need.\n";

core::Result<core::Release> verifiedAt(TreeReader& tree, const std::string& key, const KeyPair& signer) {
  auto text = tree.get(key, kEnvelopeLimit);
  if (!text) return fail(text.error());
  if (!*text) return fail(Error(tree.shown(key) + " is not there"));
  auto envelope = core::decodeEnvelope(**text);
  if (!envelope) return fail(core::prefixed(tree.shown(key), envelope.error()));
  auto release = envelope->Verify(core::KeyMap{{signer.keyID(), signer.publicKey}});
  if (!release) return fail(core::prefixed(tree.shown(key) + " does not verify with this key", release.error()));
  return release;
}

}  // namespace

int rollbackCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Options o = readOptions(args, {.single = {"--to", "--key", "--channel", "--endpoint"}});
  if (const auto done = helpOrUsage(o, kHelp, out, err)) return *done;
  const std::vector<std::string>& operands = o.operands;
  const std::string *to = o.one("--to"), *keyPath = o.one("--key"), *channelArg = o.one("--channel"),
                    *endpoint = o.one("--endpoint");
  std::uint64_t wanted = 0;
  if (to != nullptr) {
    const auto n = wholeNumber<std::uint64_t>(*to);
    if (!n || *n == 0) {
      err << "vy-release-sign: --to takes a release sequence, a whole number above 0\n" << kHelp;
      return 2;
    }
    wanted = *n;
  }
  if (operands.size() != 1 || to == nullptr || keyPath == nullptr) {
    err << "vy-release-sign: rollback takes TARGET, --to N and --key KEY\n" << kHelp;
    return 2;
  }
  const std::string& target = operands[0];
  if (target.starts_with("http://") || target.starts_with("https://")) {
    err << "vy-release-sign: rollback writes to the target: give the folder or s3:// address, not a web address\n";
    return 2;
  }
  const auto failWith = [&](const Error& e) {
    err << "vy-release-sign: rollback: " << e.text() << '\n';
    return 1;
  };
  auto key = loadPrivateKey(*keyPath);
  if (!key) return failWith(key.error());
  auto tree = openTree(target, endpoint);
  if (!tree) return failWith(tree.error());

  // The writer and the lock: the folder, or the bucket through its own client.
  std::unique_ptr<S3Client> client;
  std::unique_ptr<PublishTarget> writer;
  core::Result<std::unique_ptr<TargetLock>> lock;
  if (isS3Url(target)) {
    auto where = parseS3Url(target);
    auto config = s3ConfigFromEnvironment(endpoint);
    if (!where || !config) return failWith(!where ? where.error() : config.error());
    client = std::make_unique<S3Client>(*config, where->bucket);
    lock = TargetLock::ofBucket(*client, where->prefix, "rollback");
    writer = std::make_unique<S3Target>(*client, where->prefix);
  } else {
    lock = TargetLock::ofFolder(target, "rollback");
    writer = std::make_unique<FolderTarget>(target);
  }
  if (!lock) return failWith(lock.error());

  std::string channel;
  if (channelArg) {
    channel = *channelArg;
  } else {
    auto keys = (*tree)->list("v1/");
    if (!keys) return failWith(keys.error());
    std::vector<std::string> channels;
    for (const std::string& k : **keys) {
      if (k.ends_with("/release") && k.find('/') == k.size() - 8) channels.push_back(k.substr(0, k.size() - 8));
    }
    if (channels.size() != 1) {
      err << "vy-release-sign: rollback: " << target
          << (channels.empty() ? " has no live release" : " holds more than one channel: name it with --channel")
          << '\n';
      return channels.empty() ? 1 : 2;
    }
    channel = channels.front();
  }

  auto live = verifiedAt(**tree, "v1/" + channel + "/release", *key);
  if (!live) return failWith(live.error());
  if (wanted >= live->Sequence) {
    return failWith(Error(fmt::format("release {} is not older than the live release {} of channel {}", wanted,
                                      live->Sequence, channel)));
  }
  const std::string historyKey = "history/" + channel + "/" + std::to_string(wanted) + ".json";
  auto old = verifiedAt(**tree, historyKey, *key);
  if (!old) {
    return failWith(
        Error(fmt::format("cannot roll back to release {} of channel {}: {} (prune --keep removes the "
                          "history of older releases)",
                          wanted, channel, old.error().text())));
  }
  auto needed = checkNeeded(**tree, *old, false);
  if (!needed) return failWith(needed.error());
  if (!needed->missing.empty()) {
    err << fmt::format(
        "vy-release-sign: rollback: cannot roll back to release {} of channel {}: {} of what it needs "
        "{} gone (pruned?); nothing was written:\n",
        wanted, channel, needed->missing.size(), needed->missing.size() == 1 ? "is" : "are");
    for (std::size_t i = 0; i < needed->missing.size() && i < kShownMissing; ++i)
      err << "  " << needed->missing[i] << '\n';
    if (needed->missing.size() > kShownMissing)
      err << "  (and " << needed->missing.size() - kShownMissing << " more)\n";
    return 1;
  }

  // Launchers would refuse a release signed by a key the realm's key document revokes.
  if (auto s = refuseRevokedKey(*writer, *key); !s) return failWith(s.error());
  core::Release again = *old;
  again.Sequence = live->Sequence + 1;
  again.Issued = core::Timestamp::fromUtc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  for (core::File& f : again.Files) f.SHA256 = core::lowerCase(f.SHA256);
  auto envelope = signRelease(*key, core::releaseToJson(again).dump());
  if (!envelope) return failWith(envelope.error());
  const std::string text = core::encodeEnvelope(*envelope);
  if (auto s = writer->placeFiles(channel, again.Files, &*live); !s) return failWith(s.error());
  if (auto s = writer->writeSmall("history/" + channel + "/" + std::to_string(again.Sequence) + ".json", text); !s)
    return failWith(s.error());
  if (auto s = writer->writeSmall("v1/" + channel + "/release", text); !s) return failWith(s.error());
  out << fmt::format("rolled back channel {} to release {} (version \"{}\"): live as release {}, {} files\n", channel,
                     wanted, again.Version, again.Sequence, again.Files.size());
  return 0;
}

}  // namespace vy::sign
