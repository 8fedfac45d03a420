#include "launcher/core/release/normal_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/core/release/distinct_paths.h"

namespace vy::core {
namespace {

// "é" composed (U+00E9) and decomposed (e, U+0301); "Å" as U+00C5, as A + U+030A and as the
// Angstrom sign U+212B, whose normal form is U+00C5.
const std::string kComposed = "caf\xC3\xA9", kDecomposed = "cafe\xCC\x81";

TEST(ComposedForm, ComposesAndLeavesEverythingElseAlone) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"data/plain.bin", "data/plain.bin"},
      {kComposed, kComposed},
      {kDecomposed, kComposed},
      {"A\xCC\x8A", "\xC3\x85"},
      {"\xE2\x84\xAB", "\xC3\x85"},
      // Hangul syllables compose from their jamo.
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},
      // Not UTF-8: the bytes are the name.
      {"bad\xFF"
       "e\xCC\x81",
       "bad\xFF"
       "e\xCC\x81"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(composedForm(c.in), c.want);
  }
}

TEST(NameKey, OneKeyForEveryNameAMacFolderTakesForOneFile) {
  const std::string key = nameKey("Data/" + kComposed + ".PAK");
  for (const std::string& other :
       std::vector<std::string>{"data/" + kDecomposed + ".pak", "DATA\\" + kComposed + ".pak",
                                "./data//CAFE\xCC\x81.pak", "data/CAF\xC3\x89.pak"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(nameKey(other), key);
  }
  EXPECT_NE(nameKey("data/cafe.pak"), key);
}

TEST(DistinctPaths, RefusesTwoPathsThatAreOneFileAndNamesBoth) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"distinct", {"a.bin", "b.bin", "data/a.bin", kComposed}, ""},
      {"letter case",
       {"Data/A.bin", "data/a.bin"},
       "\"Data/A.bin\" and \"data/a.bin\" name one file where letter case is not told apart"},
      {"slash direction and dots",
       {"data/a.bin", "data\\./a.bin"},
       "\"data/a.bin\" and \"data\\\\./a.bin\" name one file where letter case is not told apart"},
      {"composed and decomposed",
       {kComposed, kDecomposed},
       "\"" + kComposed + "\" and \"" + kDecomposed + "\" name one file where Unicode normal forms are not told apart"},
      {"decomposed capital and composed small",
       {"CAFE\xCC\x81", kComposed},
       "\"CAFE\xCC\x81\" and \"" + kComposed + "\" name one file where letter case is not told apart"},
      {"Angstrom sign",
       {"\xE2\x84\xAB.txt", "\xC3\xA5.txt"},
       "\"\xE2\x84\xAB.txt\" and \"\xC3\xA5.txt\" name one file where letter case is not told apart"},
      {"final sigma",
       {"\xCF\x83.txt", "\xCF\x82.txt"},
       "\"\xCF\x83.txt\" and \"\xCF\x82.txt\" name one file where letter case is not told apart"},
      {"a file where a decomposed folder must be",
       {kComposed, kDecomposed + "/x"},
       "\"" + kComposed + "\" is a file, but \"" + kDecomposed + "/x\" needs it to be a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> files;
    for (const std::string& p : c.paths) {
      File f;
      f.Path = p;
      files.push_back(f);
    }
    const Status s = distinctPaths(files);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace vy::core
