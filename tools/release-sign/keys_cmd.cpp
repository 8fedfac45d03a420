#include "tools/release-sign/keys_cmd.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/key_document.h"
#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/key_signing.h"
#include "tools/release-sign/keys_guard.h"
#include "tools/release-sign/options.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/s3_target.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDefaultValidDays = 365;

constexpr std::string_view kKeysHelp =
    "usage: vy-release-sign keys draft OUT [options] -o DRAFT.json\n"
    "       vy-release-sign keys sign ROOTKEY DRAFT.json -o SIGNATURE.json\n"
    "       vy-release-sign keys publish --roots ROOTS.txt [--threshold N] DRAFT.json SIGNATURE.json... OUT\n"
    "OUT may be s3://BUCKET/PREFIX (with --endpoint URL), with the store and keys of publish.\n"
    "The realm's key document says which release and content keys launchers trust besides their\n"
    "built-in ones, which keys are revoked, and where a watermark that a revoked key raised returns\n"
    "to. It is signed by the offline root keys; launchers fetch it from OUT/v1/keys.\n"
    "draft: the next document after the one live in OUT (its keys, revocations and recoveries\n"
    "  carried over, the sequence one higher), changed by:\n"
    "  --add-release PUB    trust this release key (standard base64, repeatable)\n"
    "  --add-content PUB    trust this content key (repeatable)\n"
    "  --revoke KEYID       revoke the key with this id, built-in or added (repeatable)\n"
    "  --recover W=N        a watermark W (a release channel, or content:<channel>) that a revoked\n"
    "                       key raised returns to N, the last genuine sequence (repeatable)\n"
    "  --root-keys PUB      rotate the root: these keys sign the next documents (repeatable);\n"
    "  --root-threshold N   and N of them must (required with --root-keys); this document then\n"
    "                       needs the threshold of the old and of the new root keys\n"
    "  --valid-for DAYS     the document expires after DAYS (default 365); launchers warn, never drop it\n"
    "sign: one root key's signature over the draft, for combining; run it where that key is kept.\n"
    "publish: the draft with its signatures, checked against the launchers' built-in root keys\n"
    "  (ROOTS.txt, one base64 key a line as in launcher/core/trust/root-keys.txt) and every\n"
    "  rotation live in OUT, written to OUT/history/keys/<sequence>.json and then OUT/v1/keys.\n";

int usage(std::ostream& err, std::string_view problem) {
  err << "vy-release-sign: " << problem << '\n' << kKeysHelp;
  return kUsage;
}

core::Result<core::Digest> publicKey(std::string_view text) {
  auto raw = core::base64Decode(text);
  if (!raw) return fail(core::prefixed("public key " + core::quote(text) + " is not base64", raw.error()));
  if (raw->size() != 32)
    return fail(core::errorf("public key {} is {} bytes, want 32", core::quote(text), raw->size()));
  core::Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

using Args = Options;

// The published tree: a folder, or s3://BUCKET/PREFIX with the store and keys of publish.
struct openedTarget {
  std::unique_ptr<S3Client> client;
  std::unique_ptr<PublishTarget> target;
};
core::Result<openedTarget> openTarget(const std::string& out, const std::string* endpoint) {
  openedTarget t;
  if (!isS3Url(out)) {
    if (endpoint != nullptr) return fail(Error("--endpoint goes with an s3:// OUT"));
    t.target = std::make_unique<FolderTarget>(out);
    return t;
  }
  auto where = parseS3Url(out);
  if (!where) return fail(where.error());
  auto config = s3ConfigFromEnvironment(endpoint);
  if (!config) return fail(config.error());
  t.client = std::make_unique<S3Client>(*config, where->bucket);
  if (auto s = t.client->checkBucket(); !s) return fail(s.error());
  t.target = std::make_unique<S3Target>(*t.client, where->prefix);
  return t;
}

core::Status writeOut(const std::string* path, const std::string& text, std::ostream& out) {
  if (path == nullptr) {
    out << text << '\n';
    return {};
  }
  return core::writeAtomic(*path, text + "\n", 0644);
}

int draft(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.operands.size() != 1) return usage(err, "keys draft takes the published folder OUT");
  auto opened = openTarget(a.operands[0], a.one("--endpoint"));
  if (!opened) return usage(err, opened.error().text());
  auto live = readLiveKeys(*opened->target);
  if (!live) return usage(err, live.error().text());
  core::KeyDocument d;
  if (*live) {
    d = (*live)->document;
    d.NextRoots.reset();  // a rotation is named once; the chain carries it on
  }
  d.Schema = 1;
  d.Sequence = *live ? (*live)->document.Sequence + 1 : 1;
  int days = kDefaultValidDays;
  if (const std::string* v = a.one("--valid-for")) {
    auto n = wholeNumber<int>(*v);
    if (!n || *n <= 0 || *n > 36600) return usage(err, "--valid-for takes a number of days from 1 to 36600");
    days = *n;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  d.Issued = core::Timestamp::fromUtc(now);
  d.Expires = core::Timestamp::fromUtc(now + std::chrono::days(days));
  const auto addKeys = [&](std::string_view option, std::vector<core::Digest>& into) -> std::optional<Error> {
    for (const std::string& text : a.all(option)) {
      auto k = publicKey(text);
      if (!k) return k.error();
      if (std::find(into.begin(), into.end(), *k) == into.end()) into.push_back(*k);
    }
    return std::nullopt;
  };
  if (auto e = addKeys("--add-release", d.ReleaseKeys)) return usage(err, e->text());
  if (auto e = addKeys("--add-content", d.ContentKeys)) return usage(err, e->text());
  for (const std::string& id : a.all("--revoke")) {
    d.Revoked.insert(id);
    // A revoked key is no longer added: the document then says one thing about it.
    for (auto* list : {&d.ReleaseKeys, &d.ContentKeys}) {
      std::erase_if(*list, [&](const core::Digest& k) { return core::KeyIDFor(k) == id; });
    }
  }
  for (const std::string& r : a.all("--recover")) {
    const auto eq = r.rfind('=');
    const auto n =
        eq == std::string::npos ? std::nullopt : wholeNumber<std::uint64_t>(std::string_view(r).substr(eq + 1));
    if (!n || eq == 0) return usage(err, "--recover takes WATERMARK=SEQUENCE, such as linux-x86_64=41");
    d.Recovery[r.substr(0, eq)] = *n;
  }
  const std::vector<std::string> roots = a.all("--root-keys");
  if (!roots.empty()) {
    core::RootSet next;
    for (const std::string& text : roots) {
      auto k = publicKey(text);
      if (!k) return usage(err, k.error().text());
      next.Keys.insert_or_assign(core::KeyIDFor(*k), *k);
    }
    const std::string* t = a.one("--root-threshold");
    const auto n = t == nullptr ? std::nullopt : wholeNumber<int>(*t);
    if (!n) return usage(err, "--root-keys needs --root-threshold N");
    next.Threshold = *n;
    d.NextRoots = std::move(next);
  } else if (a.one("--root-threshold") != nullptr) {
    return usage(err, "--root-threshold goes with --root-keys");
  }
  const std::string text = core::keyDocumentToJson(d);
  // The launchers' own reading: a draft they would refuse is never handed to the root holders.
  if (auto checked = core::decodeKeyDocument(text); !checked) {
    err << "vy-release-sign: " << checked.error().text() << '\n';
    return kFailed;
  }
  if (auto s = writeOut(a.one("-o"), text, out); !s) {
    err << "vy-release-sign: " << s.error().text() << '\n';
    return kFailed;
  }
  err << "key document #" << d.Sequence << ": " << d.ReleaseKeys.size() << " added release key(s), "
      << d.ContentKeys.size() << " added content key(s), " << d.Revoked.size() << " revoked\n";
  return 0;
}

int signDraft(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.operands.size() != 2) return usage(err, "keys sign takes ROOTKEY and DRAFT.json");
  const auto failWith = [&](const Error& e) {
    err << "vy-release-sign: " << e.text() << '\n';
    return kFailed;
  };
  auto key = loadPrivateKey(a.operands[0]);
  if (!key) return failWith(key.error());
  auto doc = core::readSmallFile(a.operands[1], core::kKeyDocumentLimit, core::FollowLinks::Yes);
  if (!doc) return failWith(doc.error());
  if (auto checked = core::decodeKeyDocument(*doc); !checked) return failWith(checked.error());
  const core::KeySignature sig = signKeyDocument(*key, *doc);
  const nlohmann::ordered_json j = {{"key_id", sig.KeyID}, {"sig", sig.Sig}};
  if (auto s = writeOut(a.one("-o"), j.dump(), out); !s) return failWith(s.error());
  return 0;
}

core::Result<core::RootSet> rootsFrom(const std::string& path, const std::string* threshold) {
  auto text = core::readSmallFile(path, 1 << 20, core::FollowLinks::Yes);
  if (!text) return fail(text.error());
  core::RootSet roots;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    auto k = publicKey(line);
    if (!k) return fail(k.error());
    roots.Keys.insert_or_assign(core::KeyIDFor(*k), *k);
  }
  if (roots.Keys.empty()) return fail(Error(path + " names no root key"));
  const auto n =
      threshold == nullptr ? std::optional<int>(roots.Keys.size() == 1 ? 1 : 0) : wholeNumber<int>(*threshold);
  if (!n || *n < 1 || *n > static_cast<int>(roots.Keys.size())) {
    return fail(core::errorf("--threshold must be between 1 and {} for the root keys of {}", roots.Keys.size(), path));
  }
  roots.Threshold = *n;
  return roots;
}

int publishKeys(const Args& a, std::ostream& out, std::ostream& err) {
  const std::string* rootsPath = a.one("--roots");
  if (rootsPath == nullptr) return usage(err, "--roots is required");
  if (a.operands.size() < 3) return usage(err, "keys publish takes DRAFT.json, its signatures and OUT");
  const auto failWith = [&](const Error& e) {
    err << "vy-release-sign: " << e.text() << '\n';
    return kFailed;
  };
  auto roots = rootsFrom(*rootsPath, a.one("--threshold"));
  if (!roots) return failWith(roots.error());
  auto doc = core::readSmallFile(a.operands[0], core::kKeyDocumentLimit, core::FollowLinks::Yes);
  if (!doc) return failWith(doc.error());
  core::KeyEnvelope envelope = keyEnvelope(*doc, {});
  for (std::size_t i = 1; i + 1 < a.operands.size(); ++i) {
    auto text = core::readSmallFile(a.operands[i], 64 * 1024, core::FollowLinks::Yes);
    if (!text) return failWith(text.error());
    try {
      const auto j = nlohmann::json::parse(*text);
      envelope.Signatures.push_back({j.at("key_id").get<std::string>(), j.at("sig").get<std::string>()});
    } catch (const nlohmann::json::exception& e) {
      return failWith(Error(a.operands[i] + ": " + e.what()));
    }
  }
  auto opened = openTarget(a.operands.back(), a.one("--endpoint"));
  if (!opened) return failWith(opened.error());
  PublishTarget& target = *opened->target;
  auto live = readLiveKeys(target);
  if (!live) return failWith(live.error());
  if (*live) {
    // Every rotation stays in the chain, so that a launcher that knows only its built-in roots
    // can follow them all.
    envelope.Rotations = (*live)->envelope.Rotations;
    if ((*live)->document.NextRoots) {
      core::KeyEnvelope rotation = (*live)->envelope;
      rotation.Rotations.clear();
      envelope.Rotations.push_back(std::move(rotation));
    }
  }
  auto verified = core::VerifyKeys(envelope, *roots);
  if (!verified) return failWith(verified.error());
  const std::uint64_t seq = verified->Document.Sequence;
  if (*live && seq <= (*live)->document.Sequence) {
    return failWith(core::errorf("key document #{} is not newer than the live #{}", seq, (*live)->document.Sequence));
  }
  const std::string text = core::encodeKeyEnvelope(envelope);
  if (static_cast<std::int64_t>(text.size()) > core::kKeyDocumentLimit) {
    return failWith(core::errorf("the key document would exceed {} KiB", core::kKeyDocumentLimit / 1024));
  }
  if (auto s = target.writeSmall(fmt::format("history/keys/{}.json", seq), text); !s) return failWith(s.error());
  if (auto s = target.writeSmall("v1/keys", text); !s) return failWith(s.error());
  out << "published key document #" << seq << " (" << envelope.Signatures.size() << " signature(s), "
      << envelope.Rotations.size() << " rotation(s))\n";
  return 0;
}

}  // namespace

int rootKeygenCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0] == "--help" || args[0] == "-h") {
    (args.size() == 1 ? out : err) << "usage:\n  vy-release-sign root-keygen OUT   make a root key pair (0600)\n";
    return args.size() == 1 ? 0 : kUsage;
  }
  auto key = generateKey();
  if (!key) {
    err << "vy-release-sign: " << key.error().text() << '\n';
    return kFailed;
  }
  if (auto st = savePrivateKey(*key, args[0]); !st) {
    err << "vy-release-sign: " << st.error().text() << '\n';
    return kFailed;
  }
  out << "public key: " << key->publicBase64() << '\n' << "key id: " << key->keyID() << '\n';
  err << "keep " << args[0] << " offline, away from the release and content keys; add the public key as one line to "
      << "launcher/core/trust/root-keys.txt (or VY_ROOT_KEYS), set VY_ROOT_THRESHOLD when there are several, and "
      << "rebuild the launcher.\n";
  return 0;
}

int keysCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    (args.empty() ? err : out) << kKeysHelp;
    return args.empty() ? kUsage : 0;
  }
  const std::string& word = args[0];
  const Args a = readOptions(
      args.subspan(1), {.single = {"-o", "--valid-for", "--root-threshold", "--roots", "--threshold", "--endpoint"},
                        .repeatable = {"--add-release", "--add-content", "--revoke", "--recover", "--root-keys"}});
  if (const auto done = helpOrUsage(a, kKeysHelp, out, err)) return *done;
  if (word == "draft") return draft(a, out, err);
  if (word == "sign") return signDraft(a, out, err);
  if (word == "publish") return publishKeys(a, out, err);
  return usage(err, "unknown keys command " + core::quote(word));
}

}  // namespace vy::sign
