// libFuzzer target: a launcher content envelope as served or cached. Decoding agrees with
// reading the whole document and taking its members, and reads back what
// encoding writes; VerifyContent with the fixed key fails only with a content kind, and content
// it accepts keeps every rule. Seeds are signed with the fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/core/content/fuzz/content_rules.h"
#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/fuzz/envelope_shape.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const std::string_view text = vy::test::fuzzText(data, size);
  const auto envelope = core::decodeContentEnvelope(text);
  const auto want = vy::test::fuzzExpectedShape(text, "content");
  fuzzCheck(envelope.has_value() == want.has_value(), "the envelope reader and the library disagree on a text");
  if (!envelope) return 0;
  fuzzCheck(envelope->Content == (*want)[0] && envelope->Sig == (*want)[1] && envelope->KeyID == (*want)[2],
            "the envelope reader read other member texts than the library");

  const auto again = core::decodeContentEnvelope(core::encodeContentEnvelope(*envelope));
  fuzzCheck(again.has_value(), "an encoded content envelope does not decode");
  fuzzCheck(again->Content == envelope->Content && again->Sig == envelope->Sig && again->KeyID == envelope->KeyID,
            "a content envelope changed through encoding and decoding");

  const auto content = core::VerifyContent(*envelope, vy::test::fuzzKeys());
  if (content) {
    vy::test::fuzzCheckContent(*content);
  } else {
    const core::Error& e = content.error();
    fuzzCheck(core::is(e, core::ErrContentNoSignature) || core::is(e, core::ErrContentUntrustedKey) ||
                  core::is(e, core::ErrContentBadSignature) || core::is(e, core::ErrContentMalformed),
              "VerifyContent failed with an error of no content kind");
  }
  const auto untrusted = core::VerifyContent(*envelope, {});
  fuzzCheck(!untrusted && (core::is(untrusted.error(), core::ErrContentNoSignature) ||
                           core::is(untrusted.error(), core::ErrContentUntrustedKey)),
            "a content envelope passed the key lookup with no trusted keys");
  return 0;
}
