#include "launcher/core/release/normal_form.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/distinct_paths.h"
#include "launcher/core/release/paths.h"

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

// The check as plainly as it can be written, with every key held in ordered maps: the one
// the launcher runs keeps only hashes per file, and must report exactly what this reports.
Status plainDistinctPaths(const std::vector<File>& files) {
  std::map<std::string, std::string> byForm, byFold, byLower, folders;
  for (const File& f : files) {
    const std::string clean = cleanRel(f.Path);
    const std::string composed = composedForm(clean);
    if (auto [it, fresh] = byForm.emplace(composed, f.Path); !fresh && cleanRel(it->second) != clean) {
      return fail(Error(quote(it->second) + " and " + quote(f.Path) +
                        " name one file where Unicode normal forms are not told apart"));
    }
    for (auto* seen : {&byFold, &byLower}) {
      const std::string key = composedForm(seen == &byFold ? foldCase(composed) : lowerCase(composed));
      if (auto [it, fresh] = seen->emplace(key, f.Path); !fresh) {
        return fail(
            Error(quote(it->second) + " and " + quote(f.Path) + " name one file where letter case is not told apart"));
      }
    }
    const std::string key = nameKey(f.Path);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      folders.emplace(key.substr(0, slash), f.Path);
    }
  }
  for (const auto& [key, path] : byFold) {
    if (auto it = folders.find(key); it != folders.end()) {
      return fail(Error(quote(path) + " is a file, but " + quote(it->second) + " needs it to be a folder"));
    }
  }
  return {};
}

// Releases drawn from names that meet in every way two paths can be one file (case, slash
// direction, dots, normal forms, final sigma, a file where a folder must be, the same path
// twice), many of them clean, so that conflicts come late, several at once, or not at all.
TEST(DistinctPaths, ReportsWhatTheMapsOfEveryKeyReport) {
  const std::vector<std::string> parts = {
      "a",        "A",        "b",        kComposed,      kDecomposed, "CAFE\xCC\x81",
      "\xCF\x83", "\xCF\x82", "\xCE\xA3", "\xE2\x84\xAB", "\xC3\xA5",  "x.bin"};
  const std::vector<std::string> joins = {"/", "\\", "/./", "//"};
  std::mt19937 rnd(36);
  auto pick = [&](const std::vector<std::string>& from) { return from[rnd() % from.size()]; };
  std::map<std::string, int> refusals;  // by the end of their text
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<File> files;
    const std::size_t count = 1 + rnd() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      File f;
      if (!files.empty() && rnd() % 3 == 0) {
        // Another spelling of an earlier path, or a path below it.
        f.Path = files[rnd() % files.size()].Path;
        auto swap = [&](const std::string& from, const std::string& to) {
          if (const auto at = f.Path.find(from); at != std::string::npos) f.Path.replace(at, from.size(), to);
        };
        switch (rnd() % 4) {
          case 0:
            swap(kComposed, kDecomposed);
            break;
          case 1:
            swap(kDecomposed, kComposed);
            break;
          case 2:
            swap("a", "A");
            break;
          default:
            f.Path += pick(joins) + pick(parts);
        }
      } else {
        f.Path = pick(parts);
        for (unsigned depth = rnd() % 3; depth > 0; --depth) f.Path += pick(joins) + pick(parts);
        // Mostly distinct names, so that most releases get past the pairs to the folders.
        if (rnd() % 4 != 0) f.Path += "." + std::to_string(i);
      }
      files.push_back(std::move(f));
    }
    const Status want = plainDistinctPaths(files);
    const Status got = distinctPaths(files);
    std::string paths;
    for (const File& f : files) paths += quote(f.Path) + " ";
    SCOPED_TRACE(paths);
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().text() : want.error().text());
    if (want) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(got.error().text(), want.error().text());
    const std::string text = want.error().text();
    ++refusals[text.substr(text.rfind("\" ") + 2)];
  }
  // The comparison says something only when the draw holds every outcome, and often.
  EXPECT_GT(accepted, 100);
  ASSERT_EQ(refusals.size(), 3u);
  for (const auto& [kind, seen] : refusals) {
    SCOPED_TRACE(kind);
    EXPECT_GT(seen, 100) << kind;
  }
}

}  // namespace
}  // namespace vy::core
