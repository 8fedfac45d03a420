// libFuzzer target: a launcher content envelope as served or cached. Decoding reads back what
// encoding writes; VerifyContent with the fixed key fails only with a content kind, and content
// it accepts keeps every rule. Seeds are signed with the fixed key.
#include <cstddef>
#include <cstdint>

#include "launcher/core/content/fuzz/content_rules.h"
#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const auto envelope = core::decodeContentEnvelope(vy::test::fuzzText(data, size));
  if (!envelope) return 0;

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
