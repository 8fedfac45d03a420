/*
 * Checks shellMatch on whole names and on malformed patterns, then matchesAny, which builds on the
 * same pattern syntax but takes a list and ignores case. A malformed pattern gives no answer in
 * the first and simply counts as no match in the second.
 */
#include "launcher/core/safety/shell_match.h"

#include <gtest/gtest.h>

#include "launcher/core/safety/inspector.h"

namespace vy::core {
namespace {

TEST(ShellMatch, MatchesWholeNames) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  } cases[] = {
      {"*.log", "error.log", true},
      {"*.log", "error.log.bak", false},
      {"*.log", ".log", true},
      {"*.log", "logs/error.log", false},  // "*" does not cross "/"
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?.txt", "é.txt", true},  // one code point, not one byte
      {"?.txt", "ab.txt", false},
      {"?", "/", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"ShaderCache", "ShaderCache", true},
      {"ShaderCache", "ShaderCache2", false},
      {"", "", true},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    // Stops the test on an empty optional, which the next line would otherwise dereference.
    ASSERT_TRUE(shellMatch(c.pattern, c.name).has_value());
    EXPECT_EQ(*shellMatch(c.pattern, c.name), c.want);
  }
}

TEST(ShellMatch, MalformedPatternsMatchNothing) {
  // These break off inside a class or after a backslash, or put "-" or "]" where a class needs a
  // character: in "[a-]" the "]" stands where the range's end should be.
  for (const std::string pattern : {"[", "[]", "[^]", "[a", "[a-", "[a-]", "a\\", "[-a]", "*.log["}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(shellMatch(pattern, "a").has_value());
    // Also when the text before the fault would match.
    EXPECT_FALSE(matchesAny("x.log[", {pattern}));
  }
}

TEST(MatchesAny, LowerCasesBothSidesAndTriesEveryPattern) {
  EXPECT_TRUE(matchesAny("ERROR.LOG", {"*.log"}));
  EXPECT_TRUE(matchesAny("screenshots", {"Screenshots"}));
  EXPECT_TRUE(matchesAny("a.dmp", {"[", "*.dmp"}));  // a malformed pattern does not stop the search
  EXPECT_FALSE(matchesAny("save.dat", gameMadeNames()));
  EXPECT_TRUE(matchesAny("Launcher.OLD", gameMadeNames()));
  // With no patterns there is nothing to match.
  EXPECT_FALSE(matchesAny("a.log", {}));
}

}  // namespace
}  // namespace vy::core
