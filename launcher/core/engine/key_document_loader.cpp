// The realm's key document: fetched before every release, checked against the root keys and
// the sequence accepted before, kept in the game folder for when the server cannot be reached.
#include <fmt/format.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/key_document.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The key document's own watermark. No release channel is spelled so, and content keys
// start with "content:".
constexpr std::string_view kKeysWatermark = "keys:realm";

struct candidate {
  std::string bytes;
  VerifiedKeys keys;
};

// The document in bytes, verified from the built-in roots, or why not.
Result<candidate> verified(Result<std::string> bytes, const RootSet& roots) {
  if (!bytes) return fail(bytes.error());
  auto envelope = decodeKeyEnvelope(*bytes);
  if (!envelope) return fail(prefixed("parse key document", envelope.error()));
  auto keys = VerifyKeys(*envelope, roots);
  if (!keys) return fail(keys.error());
  return candidate{std::move(*bytes), std::move(*keys)};
}

std::string isoDate(Timestamp::TimePoint local) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::shared_ptr<const Trust> Engine::keysInForce() const {
  std::lock_guard lock(keysMu_);
  return inForce_;
}

std::string Engine::KeysPath() const { return joinInstall(cfg_.InstallRoot, kKeysCacheName); }

Status Engine::loadKeysOnce() {
  if (trust_.RootKeys.empty()) return {};
  // Behind a refresh that is running, which then counts.
  std::lock_guard refreshing(refreshMu_);
  {
    std::lock_guard lock(keysMu_);
    if (keysLoaded_) return {};
  }
  return refreshKeysLocked(nopProgress());
}

Status Engine::refreshKeys(Progress& p) {
  if (trust_.RootKeys.empty()) return {};
  // One refresh at a time: the content thread may ask while an update does.
  std::lock_guard refreshing(refreshMu_);
  return refreshKeysLocked(p);
}

Status Engine::refreshKeysLocked(Progress& p) {
  const RootSet roots{trust_.RootKeys, trust_.RootThreshold};
  const std::uint64_t accepted = state_->HighestAccepted(kKeysWatermark);

  Result<std::string> served = client_->FetchKeys();
  // A realm that publishes none is no news, nor is a realm out of reach (the release's own
  // fetch says so); anything else that keeps the document out is.
  const bool published = served || !(is(served.error(), ErrNoKeyDocument) || is(served.error(), ErrUnreachable));
  Result<candidate> remote = verified(std::move(served), roots);
  Result<candidate> cached = verified(readSmallFile(KeysPath(), kKeyDocumentLimit), roots);
  // Never below what was accepted before: an older genuine document, replayed by a server or a
  // mirror or copied into the folder, would bring back the keys the newer one revoked.
  const auto tooOld = [&](Result<candidate>& c) {
    if (c && c->keys.Document.Sequence < accepted) {
      c = fail(wrap(ErrBadKeyDocument, fmt::format("key document #{} is older than #{} accepted before",
                                                   c->keys.Document.Sequence, accepted)));
    }
  };
  tooOld(remote);
  tooOld(cached);
  // The newest wins; the fetched one when both are the same.
  const bool pickRemote = remote && (!cached || remote->keys.Document.Sequence >= cached->keys.Document.Sequence);
  const candidate* pick = pickRemote ? &*remote : cached ? &*cached : nullptr;
  if (published && !remote) {
    p.Message("warning: the realm's key document could not be used: " + remote.error().text());
  }
  {
    std::lock_guard lock(keysMu_);
    keysLoaded_ = true;
  }
  if (pick == nullptr) {
    // Never accepted one: the built-in keys, exactly as without a key document.
    if (accepted == 0) return {};
    return fail(errorf("the key document #{} accepted before is unavailable: remote: {}; cache: {}", accepted,
                       remote.error().text(), cached.error().text()));
  }

  const KeyDocument& doc = pick->keys.Document;
  if (Status s = state_->Accept(kKeysWatermark, doc.Sequence); !s) {
    p.Message("warning: could not persist the key document's watermark: " + s.error().text());
  }
  if (pickRemote && (!cached || cached->bytes != remote->bytes)) {
    // A copy that cannot be written only costs the offline case.
    (void)writeAtomicWithin(cfg_.InstallRoot, KeysPath(), remote->bytes, 0600);
  }
  auto fell = state_->Recover(doc.Revoked, doc.Recovery);
  if (!fell) {
    p.Message("warning: could not persist the watermark the key document restores: " + fell.error().text());
  } else {
    for (const State::Recovered& r : *fell) {
      p.Message(fmt::format("the realm revoked the key that raised {} to #{}; it returns to #{}", r.key, r.from, r.to));
    }
  }
  auto inForce = std::make_shared<const Trust>(::vy::core::keysInForce(trust_, doc));
  {
    std::lock_guard lock(keysMu_);
    inForce_ = std::move(inForce);
  }
  if (doc.Expired(env_.now())) {
    // Still used: dropping it would let whoever holds the document back bring revoked keys back.
    p.Message(fmt::format(
        "warning: key document #{} was due to be replaced by {}; the server may be out of date or your connection "
        "held back",
        doc.Sequence, isoDate(doc.Expires.local())));
  }
  return {};
}

}  // namespace vy::core
