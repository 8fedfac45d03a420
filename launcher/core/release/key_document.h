// The realm's key document: which release and content keys are valid, which are revoked, where
// a watermark that a revoked key raised returns to, and which root keys sign the next document.
// It is signed by a threshold of offline root keys; the launcher's built-in root keys start the
// chain and every document that names new root keys must carry the threshold of the old and of
// the new ones. Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/timestamp.h"
#include "launcher/core/release/trust.h"

namespace vy::core {

// Signed documents and envelopes larger than this are refused before they are parsed.
inline constexpr std::int64_t kKeyDocumentLimit = 256 * 1024;
// Signatures per envelope and rotations per chain: far above any real realm, and a bound on
// the work a hostile document can ask for.
inline constexpr std::size_t kMaxKeySignatures = 32;
inline constexpr std::size_t kMaxKeyRotations = 32;

struct RootSet {
  KeyMap Keys;
  int Threshold = 0;
};

struct KeyDocument {
  std::int64_t Schema = 0;  // must be 1
  std::uint64_t Sequence = 0;
  Timestamp Issued;
  Timestamp Expires;  // zero: none
  std::vector<Digest> ReleaseKeys;
  std::vector<Digest> ContentKeys;
  std::set<std::string> Revoked;                  // key ids
  std::map<std::string, std::uint64_t> Recovery;  // watermark key -> value to return to
  std::optional<RootSet> NextRoots;               // root_keys and root_threshold, when named

  [[nodiscard]] bool Expired(Timestamp::TimePoint now) const { return !Expires.isZero() && now >= Expires.utc(); }
};

struct KeySignature {
  std::string KeyID;
  std::string Sig;  // standard base64
};

// What the server publishes at v1/keys: the document in base64 with its root signatures and,
// oldest first, the earlier documents that changed the root keys, so that a launcher that only
// knows its built-in roots can follow every rotation.
struct KeyEnvelope {
  std::string Keys;
  std::vector<KeySignature> Signatures;
  std::vector<KeyEnvelope> Rotations;
};

// The JSON form: {"keys":..., "signatures":[{"key_id":...,"sig":...}], "rotations":[...]}
// (rotations only when there are any). Reading follows the shared conventions.
[[nodiscard]] Result<KeyEnvelope> decodeKeyEnvelope(std::string_view json);
[[nodiscard]] std::string encodeKeyEnvelope(const KeyEnvelope& e);

// The document's JSON, decoded and validated (ErrBadKeyDocument).
[[nodiscard]] Result<KeyDocument> decodeKeyDocument(std::string_view json);
[[nodiscard]] std::string keyDocumentToJson(const KeyDocument& doc);

// The distinct keys of roots whose signature over message verifies; a key that signed twice
// counts once, and signatures by other keys count for nothing.
[[nodiscard]] std::set<std::string> validSigners(const std::vector<KeySignature>& signatures, const RootSet& roots,
                                                 ByteView message);

struct VerifiedKeys {
  KeyDocument Document;
  RootSet Roots;  // the root keys in force after it
};

// The whole chain from the built-in roots: each rotation and then the document must carry the
// threshold of the roots in force before it and, when it names new ones, of those; sequences
// rise strictly along the chain. ErrBadKeyDocument with the reason.
[[nodiscard]] Result<VerifiedKeys> VerifyKeys(const KeyEnvelope& envelope, const RootSet& builtinRoots);

// The built-in store with the document's keys added and its revoked ones taken out of every
// list (built-in ones included) and recorded in Revoked.
[[nodiscard]] Trust keysInForce(const Trust& builtin, const KeyDocument& doc);

}  // namespace vy::core
