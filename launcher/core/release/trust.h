// The trust store: release keys, content keys and certificate pins compiled into the
// launcher. Built once at start-up and only read afterwards, so it is shared without locks.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/trust/builtin_lists.h"

struct x509_st;

namespace vy::core {

struct Trust {
  KeyMap Keys;
  KeyMap ContentKeys;
  std::vector<Digest> Pins;
  // The offline root keys that sign the realm's key document, and how many must sign it.
  // Empty: there is no key document and Keys and ContentKeys are all that is trusted.
  KeyMap RootKeys;
  int RootThreshold = 0;
  // Key ids that the realm's key document revoked: never in Keys or ContentKeys.
  std::set<std::string> Revoked;

  // Adds each key under its key id, replacing an entry with the same id.
  Trust& WithContentKeys(const std::vector<Digest>& keys);
};

// From the lists built into this launcher.
[[nodiscard]] Result<Trust> LoadTrust();
// From given lists (the built-in ones, or a test's).
[[nodiscard]] Result<Trust> LoadTrust(const TrustLists& lists);
[[nodiscard]] Result<Trust> LoadTrust(const TrustLists& lists, const RootLists& roots);

// SHA-256 over the DER of the certificate's SubjectPublicKeyInfo.
[[nodiscard]] Digest SPKIHash(const x509_st* certificate);
// The same for a DER-encoded certificate; fails when it does not parse.
[[nodiscard]] Result<Digest> SPKIHashDer(ByteView certificateDer);

}  // namespace vy::core
