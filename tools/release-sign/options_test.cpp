// The command-line reader every command of vy-release-sign shares.
#include "tools/release-sign/options.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vy::sign {
namespace {

const OptionNames kNames{.single = {"--key", "-o"}, .repeatable = {"--channel"}, .flags = {"--check"}};

TEST(ReadOptions, ValuesFlagsOperandsAndTheFirstProblem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::vector<std::string> operands;
    std::string problem;
    bool help = false;
  };
  const std::vector<Case> cases = {
      {"in any order", {"a", "--key", "k", "--check", "b"}, {{"--key", {"k"}}, {"--check", {}}}, {"a", "b"}, ""},
      {"repeatable in order", {"--channel", "y", "--channel", "x"}, {{"--channel", {"y", "x"}}}, {}, ""},
      {"a value that looks like an option", {"--key", "--check"}, {{"--key", {"--check"}}}, {}, ""},
      {"a lone dash is an operand", {"-"}, {}, {"-"}, ""},
      {"single given twice", {"--key", "a", "--key", "b"}, {{"--key", {"a"}}}, {}, "--key given twice"},
      {"value missing at the end", {"x", "-o"}, {}, {"x"}, "-o needs a value"},
      {"unknown option", {"--kee", "k"}, {}, {}, "unknown option --kee"},
      {"help stops reading", {"--check", "-h", "--bogus"}, {{"--check", {}}}, {}, "", true},
      {"a problem before help wins", {"--bogus", "--help"}, {}, {}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Options o = readOptions(c.args, kNames);
    EXPECT_EQ(o.values, c.values);
    EXPECT_EQ(o.operands, c.operands);
    EXPECT_EQ(o.problem, c.problem);
    EXPECT_EQ(o.help, c.help);
  }
}

TEST(ReadOptions, OneAllAndHas) {
  const std::vector<std::string> args = {"--channel", "a", "--check", "--channel", "b"};
  const Options o = readOptions(args, kNames);
  EXPECT_EQ(o.one("--key"), nullptr);
  ASSERT_NE(o.one("--channel"), nullptr);
  EXPECT_EQ(*o.one("--channel"), "b");
  EXPECT_EQ(o.one("--check"), nullptr);  // a flag has no value
  EXPECT_TRUE(o.has("--check"));
  EXPECT_FALSE(o.has("-o"));
  EXPECT_EQ(o.all("--channel"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.all("--key").empty());
}

TEST(WholeNumber, AllOfTheTextAndNothingElse) {
  EXPECT_EQ(wholeNumber<int>("42"), 42);
  EXPECT_EQ(wholeNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "4x", " 4", "+4", "-4", "18446744073709551616", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(wholeNumber<std::uint64_t>(bad), std::nullopt);
  }
  EXPECT_EQ(wholeNumber<int>("-4"), -4);
}

}  // namespace
}  // namespace vy::sign
