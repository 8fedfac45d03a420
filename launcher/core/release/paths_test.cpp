#include "launcher/core/release/paths.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vy::core {
namespace {

using namespace std::string_literals;

TEST(Paths, CleanPathIsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a///b//", "a/b"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {"a/.", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/..", "a"},
      {"abc/def/../../..", ".."},
      {"abc/./../def", "def"},
      {"x/../../y", "../y"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"a/b/c/../../../../d", "../d"},
      {"../a/../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../c/", "/a/c"},
      {"...", "..."},
      {"..a/.b", "..a/.b"},
      {"a\\..\\b", "a\\..\\b"},  // backslashes are ordinary bytes here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Paths, CleanRelTurnsBackslashesIntoSlashesFirst) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\b", "a/b"}, {"a\\..\\b", "b"},        {"data\\\\maps\\.\\x.map", "data/maps/x.map"},
      {"\\x", "/x"},   {"a\\..\\..\\b", "../b"}, {"Game/Main.EXE", "Game/Main.EXE"},  // case is kept
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanRel(c.in), c.want);
  }
}

TEST(Paths, IsCleanRelAcceptsOnlyPathsThatStayInside) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"a", true},
      {"bin/game", true},
      {"a/../b", true},
      {"./a", true},
      {"a//b", true},
      {"a/b/", true},
      {"a\\b", true},
      {"ab:c", true},
      {"a/b:c", true},
      {"...", true},
      {"..a", true},
      {"a..", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/..", false},
      {"x/../../y", false},
      {"../../a", false},
      {"a/../../b", false},
      {"../x", false},
      {"a/../../x", false},
      {"..\\x", false},
      {"a\\..\\..\\x", false},
      {"/x", false},
      {"/", false},
      {"\\x", false},
      {"\\\\server\\share\\x", false},
      {"C:/game/x.dll", false},
      {"C:game", false},
      {"c:\\game\\x.dll", false},
      {"a:b", false},
      {"a:", false},
      // Every user of the path takes its cleaned form, which must not name a drive either.
      {"x/../C:/Windows/x.dll", false},
      {"a\\..\\c:game", false},
      {"./a:b", false},
      {"x/../ab:c", true},
      // The operating system would see only the part before the NUL.
      {"game.exe\0.txt"s, false},
      {"data/\0"s, false},
      {"\0"s, false},
      {"a/\0/../b"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isCleanRel(c.in), c.want);
  }
}

struct FoldCase {
  std::string a, b;
  bool equal;
};

// Shared by slashEqual and foldCase, which must agree on what counts as the same path.
const FoldCase kFoldCases[] = {
    {"game/main.exe", "game/main.exe", true},
    {"Game/Main.EXE", "game/main.exe", true},
    {"Game\\Main.EXE", "game/main.exe", true},
    {"game\\main.exe", "game\\main.exe", true},
    {"\xc3\x89"
     "cole",
     "\xc3\xa9"
     "cole",
     true},                                                      // É / é
    {"\xc3\x85ngstr\xc3\x96m", "\xc3\xa5ngstr\xc3\xb6m", true},  // Å Ö / å ö
    {"\xce\xa3", "\xcf\x82", true},                              // Σ / final ς
    {"\xe2\x84\xaa", "k", true},                                 // Kelvin sign / k
    {"\xc5\xbf", "S", true},                                     // long s / S
    {"\xe1\xba\x9e", "\xc3\x9f", true},                          // ẞ / ß
    {"\xd0\x96", "\xd0\xb6", true},                              // Ж / ж
    {"\xc3\x9f", "ss", false},                                   // ß is not "ss" under simple folding
    {"stra\xc3\x9f"
     "e",
     "STRASSE", false},
    {"\xef\xac\x81", "fi", false},     // ligature ﬁ
    {"e\xcc\x81", "\xc3\xa9", false},  // no normalisation: e + accent is not é
    {"a//b", "a/b", false},
    {"a\\\\b", "a/b", false},
    {"./a", "a", false},
    {"a/b/", "a/b", false},
    {"ab", "abc", false},
    {"", "", true},
    {"", "a", false},
    {"bad\xff", "BAD\xff", true},  // invalid bytes compare as themselves
    {"\xff", "\xfe", false},
    {"\xc3", "\xc3\xa9", false},      // truncated sequence
    {"\xff", "\xef\xbf\xbd", false},  // not the replacement character
    {"\xc3\x28", "\xc3\x28", true},
};

TEST(Paths, SlashEqualIgnoresCaseAndSlashDirectionOnly) {
  for (const auto& c : kFoldCases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(slashEqual(c.a, c.b), c.equal);
    EXPECT_EQ(slashEqual(c.b, c.a), c.equal);
  }
}

TEST(Paths, FoldCaseAgreesWithSlashEqual) {
  const auto slashed = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  for (const auto& c : kFoldCases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(foldCase(slashed(c.a)) == foldCase(slashed(c.b)), c.equal);
  }
}

TEST(Paths, FoldCaseOutput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Data/Maps/X.MAP", "data/maps/x.map"},
      {"Data\\X", "data\\x"},  // slashes are not its business
      {"\xc3\x89"
       "COLE",
       "\xc3\xa9"
       "cole"},                                  // ÉCOLE
      {"\xc3\x9f", "\xc3\x9f"},                  // ß stays one letter
      {"\xe1\xba\x9e", "\xc3\x9f"},              // ẞ folds to ß
      {"\xe2\x84\xaa", "k"},                     // Kelvin sign, 3 bytes to 1
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret capital long I (4 bytes)
      {"A\xffZ\xc3", "a\xffz\xc3"},              // invalid bytes kept
      {std::string("a\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(foldCase(c.in), c.want);
    EXPECT_EQ(foldCase(foldCase(c.in)), c.want);  // stable: usable as a cache key
  }
}

}  // namespace
}  // namespace vy::core
