#include "launcher/core/release/unicode_text.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(LowerCase, MapsEveryCodePointAndKeepsInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Hack.DLL", "hack.dll"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes stay, the rest still maps
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerCase(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  width = 2 \t", "width = 2"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},  // no-break space and ideographic space
      {"\r\n", ""},
      {"a b", "a b"},
      {"\xFF ", "\xFF"},  // an invalid byte is not white space
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace vy::core
