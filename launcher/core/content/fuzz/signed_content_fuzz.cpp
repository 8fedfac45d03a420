// libFuzzer target: any content text, signed with the fixed key, so that the content reader and
// its rules are fuzzed behind a good signature. VerifyContent accepts exactly the texts that
// decode and keep every rule; a refusal is always malformed content, and a flipped signature
// bit is always caught.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/content/fuzz/content_rules.h"
#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/fuzz/fixed_key.h"
#include "tests/support/fuzz_check.h"
#include "tools/release-sign/signing.h"

using vy::test::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const std::string_view text = vy::test::fuzzText(data, size);
  core::ContentEnvelope envelope = vy::sign::signContentUnchecked(vy::test::fuzzKey(), text);

  const auto content = core::VerifyContent(envelope, vy::test::fuzzKeys());
  const auto decoded = core::decodeLauncherContent(text);
  if (content) {
    fuzzCheck(decoded.has_value(), "VerifyContent accepted a text the content reader refuses");
    vy::test::fuzzCheckContent(*content);
  } else {
    fuzzCheck(core::is(content.error(), core::ErrContentMalformed), "signed content was refused for its signature");
    fuzzCheck(!decoded || vy::test::fuzzBrokenContentRule(*decoded) != nullptr,
              "VerifyContent refused content that keeps every rule");
  }

  envelope.Sig[size % 40] ^= 0x01;
  const auto forged = core::VerifyContent(envelope, vy::test::fuzzKeys());
  fuzzCheck(!forged && core::is(forged.error(), core::ErrContentBadSignature),
            "a flipped signature bit went unnoticed");
  return 0;
}
