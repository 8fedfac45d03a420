// libFuzzer target: the realm's key document as served. Decoding reads back what encoding
// writes; VerifyKeys with the fixed key as the one root fails only as a bad key document, and a
// document it accepts keeps every promise the launcher relies on. Seeds are signed with the
// fixed key (one of them rotated to a second key), so mutations that spare a signature reach
// the document reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "launcher/core/release/key_document.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const std::string_view text = vy::test::fuzzText(data, size);
  const auto envelope = core::decodeKeyEnvelope(text);
  if (!envelope) return 0;
  fuzzCheck(envelope->Signatures.size() <= core::kMaxKeySignatures, "more signatures were read than allowed");
  fuzzCheck(envelope->Rotations.size() <= core::kMaxKeyRotations, "more rotations were read than allowed");
  const auto again = core::decodeKeyEnvelope(core::encodeKeyEnvelope(*envelope));
  fuzzCheck(again.has_value(), "an encoded key envelope does not decode");
  fuzzCheck(again->Keys == envelope->Keys && again->Signatures.size() == envelope->Signatures.size() &&
                again->Rotations.size() == envelope->Rotations.size(),
            "a key envelope changed through encoding and decoding");

  const core::RootSet roots{vy::test::fuzzKeys(), 1};
  const auto verified = core::VerifyKeys(*envelope, roots);
  if (!verified) {
    fuzzCheck(core::is(verified.error(), core::ErrBadKeyDocument), "VerifyKeys failed with another kind");
  } else {
    const core::KeyDocument& d = verified->Document;
    fuzzCheck(d.Schema == 1 && d.Sequence > 0 && !d.Issued.isZero(), "an accepted document breaks its rules");
    fuzzCheck(
        verified->Roots.Threshold >= 1 && verified->Roots.Threshold <= static_cast<int>(verified->Roots.Keys.size()),
        "the roots in force cannot be satisfied");
    const core::Trust inForce = core::keysInForce(core::Trust{}, d);
    for (const std::string& id : d.Revoked) {
      fuzzCheck(!inForce.Keys.contains(id) && !inForce.ContentKeys.contains(id), "a revoked key stays in force");
    }
  }
  // No roots trust nothing.
  fuzzCheck(!core::VerifyKeys(*envelope, core::RootSet{}), "a key document passed without root keys");
  return 0;
}
