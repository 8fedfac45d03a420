#include "launcher/core/errors/quote.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(Quote, EscapesLikeTheUsualQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xae",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xae\""},  // printable stays
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero-width space (format character)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},    // invalid UTF-8, byte by byte
      {"\xe2\x80", R"("\xe2\x80")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Quote, QuoteShortCutsBetweenCharactersAndMarksTheCutOutsideTheQuotes) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, R"("abc")"},
      {"abcd", 3, "\"abc\"\u2026"},
      {"ab" + e, 3, "\"ab\"\u2026"},  // not half of the é
      {"a" + e + "b", 3, "\"a" + e + "\"\u2026"},
      {"a\nbcd", 3, "\"a\\nb\"\u2026"},
      {std::string(700, 'x'), 60, "\"" + std::string(60, 'x') + "\"\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteShort(c.in, c.max), c.want);
  }
}

TEST(Quote, ListTextIsBracketedAndBlankSeparated) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"a"}), "[a]");
  EXPECT_EQ(listText({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace vy::core
