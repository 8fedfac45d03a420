// libFuzzer target: a release envelope as served. Decoding agrees with reading the whole
// document and taking its members, and reads back what encoding writes;
// Verify with the fixed key fails only with one of its four kinds, and a release it accepts
// keeps every promise validation makes. Seeds are signed with the fixed key, so mutations that
// spare the signature reach the release reader and validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/fuzz/envelope_shape.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "launcher/core/release/fuzz/release_invariants.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const std::string_view text = vy::test::fuzzText(data, size);
  const auto envelope = core::decodeEnvelope(text);
  const auto want = vy::test::fuzzExpectedShape(text, "release");
  fuzzCheck(envelope.has_value() == want.has_value(), "the envelope reader and the library disagree on a text");
  if (!envelope) return 0;
  fuzzCheck(envelope->Release == (*want)[0] && envelope->Sig == (*want)[1] && envelope->KeyID == (*want)[2],
            "the envelope reader read other member texts than the library");

  const auto again = core::decodeEnvelope(core::encodeEnvelope(*envelope));
  fuzzCheck(again.has_value(), "an encoded envelope does not decode");
  fuzzCheck(again->Release == envelope->Release && again->Sig == envelope->Sig && again->KeyID == envelope->KeyID,
            "an envelope changed through encoding and decoding");

  const auto release = envelope->Verify(vy::test::fuzzKeys());
  if (release) {
    vy::test::fuzzCheckRelease(*release);
  } else {
    const core::Error& e = release.error();
    fuzzCheck(core::is(e, core::ErrNoSignature) || core::is(e, core::ErrUntrustedKey) ||
                  core::is(e, core::ErrBadSignature) || core::is(e, core::ErrMalformedRelease),
              "Verify failed with an error of no envelope kind");
  }
  // Without trusted keys nothing is accepted, and nothing is decoded before the key is found.
  const auto untrusted = envelope->Verify({});
  fuzzCheck(!untrusted && (core::is(untrusted.error(), core::ErrNoSignature) ||
                           core::is(untrusted.error(), core::ErrUntrustedKey)),
            "an envelope passed the key lookup with no trusted keys");
  return 0;
}
