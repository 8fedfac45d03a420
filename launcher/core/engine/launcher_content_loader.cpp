// Loading of the signed launcher content with its offline cache.
#include <fmt/format.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The largest content document the asset client downloads; the cache holds its compact
// re-encoding, which is never longer.
constexpr std::int64_t kContentCacheLimit = std::int64_t{2} << 20;
constexpr std::string_view kContentKeyPrefix = "content:";

}  // namespace

bool contentAssetMatches(ByteView bytes, std::string_view /*path*/, std::int64_t size, std::string_view sha256) {
  return static_cast<std::int64_t>(bytes.size()) == size && hexEncode(core::sha256(bytes)) == sha256;
}

std::string Engine::contentAssetCachePath(std::string_view path, std::int64_t /*size*/, std::string_view sha256) const {
  const std::string folder = parentFolder(cfg_.ContentCache);
  return fmt::format("{}{}{}/{}{}", folder, folder.ends_with('/') ? "" : "/", kContentAssetsFolder, sha256,
                     pathExtension(cleanRel(path)));
}

Result<ContentEnvelope> Engine::readContentCache() const {
  auto bytes = readSmallFile(cfg_.ContentCache, kContentCacheLimit);
  if (!bytes) return fail(bytes.error());
  return decodeContentEnvelope(*bytes);
}

Status Engine::writeContentCache(const ContentEnvelope& envelope) const {
  return writeAtomicWithin(cfg_.InstallRoot, cfg_.ContentCache, encodeContentEnvelope(envelope), 0600);
}

Result<ContentResult> Engine::LoadLauncherContent() {
  if (!contentClient_ || trust_.ContentKeys.empty()) return fail(ErrNoContentKeys);
  // Content that loads before the first update still meets the revocations; later loads keep
  // what that update's refresh found.
  if (Status s = loadKeysOnce(); !s) return fail(s.error());

  std::string remoteErr;
  if (auto envelope = contentClient_->FetchContent(); !envelope) {
    remoteErr = envelope.error().text();
  } else if (auto accepted = acceptContent(*envelope, false); !accepted) {
    remoteErr = accepted.error().text();
  } else {
    return accepted;
  }

  std::string cacheErr;
  if (auto cached = readContentCache(); !cached) {
    cacheErr = cached.error().text();
  } else if (auto accepted = acceptContent(*cached, true); !accepted) {
    cacheErr = accepted.error().text();
  } else {
    return accepted;
  }
  return fail(errorf("launcher content unavailable: remote: {}; cache: {}", remoteErr, cacheErr));
}

Result<ContentResult> Engine::acceptContent(const ContentEnvelope& envelope, bool cached) {
  const std::shared_ptr<const Trust> keys = keysInForce();
  if (keys->Revoked.contains(envelope.KeyID)) {
    return fail(wrapAs(ErrContentRevokedKey, ErrContentRevokedKey.text() + " (key_id " + quote(envelope.KeyID) + ")"));
  }
  auto doc = VerifyContent(envelope, keys->ContentKeys);
  if (!doc) return fail(doc.error());
  if (!slashEqual(doc->Channel, cfg_.ContentChannel)) {
    return fail(wrap(ErrWrongChannel,
                     fmt::format("asked for {}, content is for {}", quote(cfg_.ContentChannel), quote(doc->Channel))));
  }
  if (doc->Expired(env_.now())) return fail(ErrContentExpired);
  const std::string key = std::string(kContentKeyPrefix) + doc->Channel;
  // Recorded under the document's own spelling of the channel; compared with every spelling.
  const std::uint64_t accepted = state_->HighestAcceptedFor(kContentKeyPrefix, doc->Channel);
  if (doc->Sequence < accepted) {
    return fail(wrap(ErrDowngrade, fmt::format("content #{}, already accepted #{}", doc->Sequence, accepted)));
  }

  ContentResult result;
  result.Cached = cached;
  if (doc->Hero) {
    // A missing hero never fails the content: the window shows it without the picture.
    if (auto hero = loadContentAsset(doc->Hero->Path, doc->Hero->Size, doc->Hero->SHA256, cached)) {
      result.Hero = std::move(*hero);
    }
  }
  if (state_->HighestAccepted(key) < doc->Sequence) {
    const std::string raisedBy = trust_.RootKeys.empty() ? std::string() : envelope.KeyID;
    if (auto s = state_->Accept(key, doc->Sequence, raisedBy); !s) {
      return fail(prefixed("record launcher content sequence", s.error()));
    }
  }
  if (!cached) (void)writeContentCache(envelope);  // a cache that cannot be written only costs offline use
  result.Manifest = std::move(*doc);
  return result;
}

Result<Bytes> Engine::loadContentAsset(std::string_view path, std::int64_t size, std::string_view sha256,
                                       bool cachedOnly) {
  const std::string cachePath = contentAssetCachePath(path, size, sha256);
  // Only a file of the signed size can match, so nothing larger is read.
  if (auto bytes = readSmallFile(cachePath, size); bytes && contentAssetMatches(asBytes(*bytes), path, size, sha256)) {
    return Bytes(bytes->begin(), bytes->end());
  }
  if (cachedOnly) return fail(Error("cached launcher asset is unavailable"));
  auto fetched = contentClient_->FetchContentAsset(path, size);
  if (!fetched) return fail(fetched.error());
  if (!contentAssetMatches(*fetched, path, size, sha256)) {
    return fail(Error("launcher asset does not match its signed size and hash"));
  }
  if (auto s = writeAtomicWithin(cfg_.InstallRoot, cachePath, asText(*fetched), 0600); !s) return fail(s.error());
  return fetched;
}

}  // namespace vy::core
