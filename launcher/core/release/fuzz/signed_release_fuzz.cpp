// libFuzzer target: any release text, signed with the fixed key, so that the release reader
// and validation are fuzzed behind a good signature. Verify accepts exactly the texts that
// decode and keep every promise of a release; a refusal is always a malformed release, and a
// flipped signature bit is always caught.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "launcher/core/release/fuzz/release_invariants.h"
#include "launcher/core/release/release.h"
#include "tests/support/fuzz_check.h"
#include "tools/release-sign/signing.h"

using vy::test::fuzzCheck;

namespace {

// The promises of a release, judged without validate: what Verify must accept.
bool keepsPromises(const vy::core::Release& r) {
  namespace core = vy::core;
  if (r.Channel.empty() || r.Launch.Exe.empty() || !core::isCleanRel(r.Launch.Exe)) return false;
  if (r.Launch.Cwd.find('\0') != std::string::npos) return false;
  bool exeListed = false;
  for (const core::File& f : r.Files) {
    if (f.Path.empty() || !core::isCleanRel(f.Path) || !vy::test::fuzzHexDigest(f.SHA256)) return false;
    exeListed = exeListed || core::slashEqual(f.Path, r.Launch.Exe);
  }
  return exeListed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const std::string_view text = vy::test::fuzzText(data, size);
  core::Envelope envelope = vy::sign::signReleaseUnchecked(vy::test::fuzzKey(), text);

  const auto release = envelope.Verify(vy::test::fuzzKeys());
  const auto decoded = core::decodeRelease(text);
  if (release) {
    fuzzCheck(decoded.has_value(), "Verify accepted a text the release reader refuses");
    vy::test::fuzzCheckRelease(*release);
  } else {
    fuzzCheck(core::is(release.error(), core::ErrMalformedRelease), "a signed release was refused for its signature");
    fuzzCheck(!decoded || !keepsPromises(*decoded), "Verify refused a release that keeps every promise");
  }

  // The same bytes under a signature with one bit flipped never pass.
  std::string sig = envelope.Sig;
  sig[size % 40] ^= 0x01;  // well inside the 88 base64 characters of 64 bytes
  envelope.Sig = sig;
  const auto forged = envelope.Verify(vy::test::fuzzKeys());
  fuzzCheck(!forged && core::is(forged.error(), core::ErrBadSignature), "a flipped signature bit went unnoticed");
  return 0;
}
