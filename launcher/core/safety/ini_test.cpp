/*
 * Checks the parser, the two small text helpers and the merge against expected results. The parser
 * tests pin down what counts as a line, a section and a key, which the merge relies on to find
 * what the player already has. The merge table compares the whole output byte for byte, then feeds
 * each result back in with the same defaults to show that a second merge finds nothing to add.
 */
#include "launcher/core/safety/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vy::core {
namespace {

using ::testing::ElementsAre;

// One input covers each kind of line, with CR LF and LF mixed. The section set by "[ Sound ]"
// stays in force through the odd lines until "[]" sets it back to the empty one, so "k=v" ends up
// in the same section as "top = 1".
TEST(ParseIni, ClassifiesLinesAndCarriesTheSection) {
  const auto lines = parseIni(
      "top = 1\r\n"
      "  [ Sound ] ; volume\n"
      " ; comment\n"
      "# other comment\n"
      "Volume = 5 = loud\n"
      "=5\n"
      "no value\n"
      "[unclosed\n"
      "[a=b\n"
      "\n"
      "[]\n"
      "k=v\n");
  // Rows match the input lines by index. "Volume = 5 = loud" has the key "volume" because the
  // first "=" ends it; "=5" and "no value" have none; "[unclosed" lacks the "]" of a header and so
  // leaves the section at "sound".
  struct Want {
    std::string text, section, key;
    bool header;
  } want[] = {
      {"top = 1", "", "top", false},
      {"  [ Sound ] ; volume", "sound", "", true},
      {" ; comment", "sound", "", false},
      {"# other comment", "sound", "", false},
      {"Volume = 5 = loud", "sound", "volume", false},
      {"=5", "sound", "", false},
      {"no value", "sound", "", false},
      {"[unclosed", "sound", "", false},
      {"[a=b", "sound", "[a", false},
      {"", "sound", "", false},
      {"[]", "", "", true},
      {"k=v", "", "k", false},
  };
  // The loop indexes want by the number of parsed lines, so a wrong count must end the test here.
  ASSERT_EQ(lines.size(), std::size(want));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(lines[i].text, want[i].text);
    EXPECT_EQ(lines[i].section, want[i].section);
    EXPECT_EQ(lines[i].key, want[i].key);
    EXPECT_EQ(lines[i].header, want[i].header);
  }
}

// A CR is dropped only in front of an LF, then one final LF goes: "a\r\n\r\n" becomes "a\n\n",
// then "a\n", which splits into "a" and an empty line. "\n\n" likewise gives two empty lines.
TEST(ParseIni, LineEndings) {
  struct Case {
    std::string in;
    std::vector<std::string> texts;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\rb\n", {"a\rb"}},  // a lone CR is part of the line
      {"a\r", {"a\r"}},
      {"\n\n", {"", ""}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the line endings, so a failing row can be read in the output.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<std::string> texts;
    for (const iniLine& l : parseIni(c.in)) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts);
  }
}

// The mark goes before anything is split, so "[Video]" after it is a header. A second mark, or one
// after a space, stays in the text; the trimmed line then starts with the mark rather than "[" and
// opens no section. The mark with just a line ending after it leaves no lines.
TEST(ParseIni, ALeadingByteOrderMarkBelongsToNoLine) {
  struct Case {
    std::string in;
    std::vector<std::string> texts;
    std::string firstSection, firstKey;
  } cases[] = {
      {"\xEF\xBB\xBF[Video]\nwidth=1\n", {"[Video]", "width=1"}, "video", ""},
      {"\xEF\xBB\xBFLang = en\r\n", {"Lang = en"}, "", "lang"},
      {"\xEF\xBB\xBF", {}, "", ""},
      {"\xEF\xBB\xBF\n", {}, "", ""},
      // Only the first one, and only at the very start.
      {"\xEF\xBB\xBF\xEF\xBB\xBF[a]\n", {"\xEF\xBB\xBF[a]"}, "", ""},
      {" \xEF\xBB\xBF[a]\n", {" \xEF\xBB\xBF[a]"}, "", ""},
      {"x=1\n\xEF\xBB\xBFy=2\n", {"x=1", "\xEF\xBB\xBFy=2"}, "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto lines = parseIni(c.in);
    std::vector<std::string> texts;
    for (const iniLine& l : lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts);
    // Rows that give no lines have no first line to look at.
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].section, c.firstSection);
    EXPECT_EQ(lines[0].key, c.firstKey);
    // A first line can be in a named section only by being its header, so a non-empty section
    // doubles as the expected flag.
    EXPECT_EQ(lines[0].header, !c.firstSection.empty());
  }
}

// Only the first character after trimming decides, so "key ; note" is no comment, and neither is
// blank text. keyLabel keeps case and inner spaces, and takes the whole trimmed text when there is
// no "=".
TEST(IniHelpers, CommentAndKeyLabel) {
  EXPECT_TRUE(isIniComment("  ; note"));
  EXPECT_TRUE(isIniComment("#"));
  EXPECT_FALSE(isIniComment("key ; note"));
  EXPECT_FALSE(isIniComment("   "));
  EXPECT_EQ(keyLabel("  Key Name = v = w "), "Key Name");
  EXPECT_EQ(keyLabel("NoEquals "), "NoEquals");
}

// Places are worked out from the player's line indexes. For "[a]", "x=1", "[b]", "[a]", "z=1" and
// a blank line, the last line of "a" that is not blank has index 4, so "y=2" goes between "z=1"
// and the blank line. Missing sections follow after all the player's lines, each block behind one
// empty line, save the first in an empty file.
TEST(MergeIni, Cases) {
  struct Case {
    std::string name;
    std::string player;
    std::string defaults;
    std::string want;  // the player's bytes when nothing is added
    // In the order of the defaults, which can differ from that of the output: for "[new]", "k=1",
    // "[a]", "y=2" the labels are new/k and a/y, though "y=2" is written first, as the new block
    // goes at the end.
    std::vector<std::string> labels;
  } cases[] = {
      {"every setting present in other case and spacing",
       "[Graphics]\nWidth=1\n",
       "[graphics]\n width = 2 \n",
       "[Graphics]\nWidth=1\n",
       {}},
      {"new setting under the section's last line, with its comment, before the blank line",
       "[graphics]\nheight=768\n\n[sound]\nvolume=5\n",
       "[graphics]\n; screen width\nwidth=1024\n",
       "[graphics]\nheight=768\n; screen width\nwidth=1024\n\n[sound]\nvolume=5\n",
       {"graphics/width"}},
      {"a comment separated by a blank line is not copied",
       "[graphics]\nheight=768\n",
       "[graphics]\n; old note\n\nwidth=1024\n",
       "[graphics]\nheight=768\nwidth=1024\n",
       {"graphics/width"}},
      {"comments above a known header are dropped",
       "[graphics]\nheight=1\n",
       "; gfx\n[graphics]\nwidth=1\n",
       "[graphics]\nheight=1\nwidth=1\n",
       {"graphics/width"}},
      {"an other line clears the comment run",
       "[a]\nx=1\n",
       "[a]\n; c\ngarbage\n=5\ny=2\n",
       "[a]\nx=1\ny=2\n",
       {"a/y"}},
      {"a missing section goes at the end after one blank line",
       "[a]\nx=1\n",
       "[new]\n; c\nk1=1\nK2 = 2\n",
       "[a]\nx=1\n\n[new]\n; c\nk1=1\nK2 = 2\n",
       {"new/k1", "new/K2"}},
      {"comments above a missing section's header go with it",
       "[a]\n",
       "; new stuff\n[new]\nk=1\n",
       "[a]\n\n; new stuff\n[new]\nk=1\n",
       {"new/k"}},
      {"an empty player file gets no leading blank line", "", "[new]\nk=1\n", "[new]\nk=1\n", {"new/k"}},
      {"each missing section is a block of its own",
       "x=1\n",
       "[p]\na=1\n[q]\nb=2\n",
       "x=1\n\n[p]\na=1\n\n[q]\nb=2\n",
       {"p/a", "q/b"}},
      {"a missing section twice gives two blocks",
       "x=1\n",
       "[n]\na=1\n[n]\nb=2\n",
       "x=1\n\n[n]\na=1\n\n[n]\nb=2\n",
       {"n/a", "n/b"}},
      {"a later known header ends the missing section's block",
       "[a]\nx=1\n",
       "[new]\nk=1\n[a]\ny=2\n",
       "[a]\nx=1\ny=2\n\n[new]\nk=1\n",
       {"new/k", "a/y"}},
      {"a top-level setting goes first when nothing precedes the first header",
       "\n[a]\nx=1\n",
       "top=1\n[a]\nx=1\n",
       "top=1\n\n[a]\nx=1\n",
       {"(top)/top"}},
      {"a top-level setting goes under the last top-level line",
       "; mine\nname=me\n[a]\n",
       "lang=en\n",
       "; mine\nname=me\nlang=en\n[a]\n",
       {"(top)/lang"}},
      {"CR LF stays CR LF, also on added lines", "[a]\r\nx=1\r\n", "[a]\ny=2\n", "[a]\r\nx=1\r\ny=2\r\n", {"a/y"}},
      {"mixed line endings become CR LF", "[a]\r\nx=1\nz=3\n", "[a]\ny=2\n", "[a]\r\nx=1\r\nz=3\r\ny=2\r\n", {"a/y"}},
      {"an empty player file takes CR LF from the defaults", "", "[n]\r\nk=1\r\n", "[n]\r\nk=1\r\n", {"n/k"}},
      {"a final line ending is added", "[a]\nx=1", "[a]\ny=2", "[a]\nx=1\ny=2\n", {"a/y"}},
      {"empty lines at the end stay", "[a]\nx=1\n\n\n", "[a]\ny=2\n", "[a]\nx=1\ny=2\n\n\n", {"a/y"}},
      {"a key twice in a known section is added once", "[a]\nx=1\n", "[a]\ny=2\ny=3\n", "[a]\nx=1\ny=2\n", {"a/y"}},
      {"a key twice in a missing section is copied twice",
       "[a]\nx=1\n",
       "[b]\ny=2\ny=3\n",
       "[a]\nx=1\n\n[b]\ny=2\ny=3\n",
       {"b/y", "b/y"}},
      {"a header with trailing text opens its section",
       "[Sound] ; volume\nvolume=1\n",
       "[sound]\nvolume=5\nmute=0\n",
       "[Sound] ; volume\nvolume=1\nmute=0\n",
       {"sound/mute"}},
      {"the last occurrence of a section decides",
       "[a]\nx=1\n[b]\n[a]\nz=1\n\n",
       "[a]\ny=2\n",
       "[a]\nx=1\n[b]\n[a]\nz=1\ny=2\n\n",
       {"a/y"}},
      {"a last occurrence of only its header and blank lines takes the setting under the header",
       "[a]\nx=1\n[b]\ny=1\n[A]\n\n",
       "[a]\nz=1\n",
       "[a]\nx=1\n[b]\ny=1\n[A]\nz=1\n\n",
       {"a/z"}},
      {"lines the merge does not understand stay",
       "[a]\nnot a setting\nx=1\n",
       "[a]\ny=2\n",
       "[a]\nnot a setting\nx=1\ny=2\n",
       {"a/y"}},
      {"the label keeps the defaults' case", "[a]\n", "[A]\nNewKey = 1\n", "[a]\nNewKey = 1\n", {"a/NewKey"}},
      {"nothing new leaves odd bytes alone", "[a]\r\nx=1\ny=2", "[a]\nx=9\n", "[a]\r\nx=1\ny=2", {}},
      {"a deleted setting comes back with its comment",
       "[video]\nvsync=1\n",
       "[video]\n; full screen\nfullscreen=0\nvsync=0\n",
       "[video]\nvsync=1\n; full screen\nfullscreen=0\n",
       {"video/fullscreen"}},
      {"a player's file with a byte-order mark keeps its first section and the mark",
       "\xEF\xBB\xBF[video]\nwidth=1920\n",
       "[video]\nwidth=800\nheight=600\n",
       "\xEF\xBB\xBF[video]\nwidth=1920\nheight=600\n",
       {"video/height"}},
      {"a byte-order mark and every setting present: nothing written",
       "\xEF\xBB\xBF[a]\nx=1",
       "[a]\nx=2\n",
       "\xEF\xBB\xBF[a]\nx=1",
       {}},
      {"the mark stays in front of a setting added before the first line",
       "\xEF\xBB\xBF[a]\nx=1\n",
       "top=1\n",
       "\xEF\xBB\xBFtop=1\n[a]\nx=1\n",
       {"(top)/top"}},
      {"the mark with CR LF", "\xEF\xBB\xBF[a]\r\nx=1\r\n", "[a]\ny=2\n", "\xEF\xBB\xBF[a]\r\nx=1\r\ny=2\r\n", {"a/y"}},
      {"a player's file of only the mark counts as empty",
       "\xEF\xBB\xBF",
       "[n]\r\nk=1\r\n",
       "\xEF\xBB\xBF[n]\r\nk=1\r\n",
       {"n/k"}},
      {"a byte-order mark in the defaults names no section",
       "[video]\nwidth=1920\n",
       "\xEF\xBB\xBF[video]\nwidth=800\nheight=600\n",
       "[video]\nwidth=1920\nheight=600\n",
       {"video/height"}},
      {"a byte-order mark in the defaults names no key",
       "\xEF\xBB\xBFk=1\n",
       "\xEF\xBB\xBFK=2\nj=3\n",
       "\xEF\xBB\xBFk=1\nj=3\n",
       {"(top)/j"}},
      {"nor is it copied with an added setting", "[a]\n", "\xEF\xBB\xBFLang=en\n", "Lang=en\n[a]\n", {"(top)/Lang"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IniMerge got = MergeIni(c.player, c.defaults);
    EXPECT_EQ(got.Bytes, c.want);
    // Repeats count: a key given twice in a missing section is copied and labelled twice. The
    // second merge adds neither, since the section is then known and holds the key.
    EXPECT_EQ(got.Labels, c.labels);
    // Merging the result again adds nothing.
    EXPECT_THAT(MergeIni(got.Bytes, c.defaults).Labels, ElementsAre());
  }
}

}  // namespace
}  // namespace vy::core
