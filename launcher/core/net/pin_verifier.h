// The certificate pin check: an OpenSSL verify hook that, after normal chain and host-name
// verification, accepts a server only when its leaf key digest is one of the pins.
// A pinVerifier is immutable and used by every connection of a client at once.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/release/bytes.h"

struct ssl_ctx_st;
struct X509_name_st;

namespace vy::core {

// Where a failed check leaves its message; one per connection attempt's owner.
struct pinFailure {
  std::string message;
};

class pinVerifier {
 public:
  explicit pinVerifier(std::vector<Digest> pins) : pins_(std::move(pins)) {}

  // Installs the check on a connection's context. host (a name or an IP literal) is
  // verified by OpenSSL before the pin, so a wrong host reports as such. A failure
  // writes its text into *sink, which must outlive the handshake.
  void install(ssl_ctx_st* ctx, const std::string& host, pinFailure* sink) const;

  // The check itself on a leaf's digest: an empty text when pinned, else the failure.
  [[nodiscard]] std::string check(const Digest& leafSPKI, const std::string& subject) const;

 private:
  std::vector<Digest> pins_;
};

// A subject name in the comma-separated form, most specific part first ("CN=a,O=b").
[[nodiscard]] std::string subjectText(const X509_name_st* name);

}  // namespace vy::core
