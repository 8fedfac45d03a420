#include <functional>
#include <span>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/release.h"

namespace vy::core {
namespace {

using namespace std::string_literals;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Release goodRelease() {
  Release r;
  r.Channel = "linux-x86_64";
  r.Launch.Exe = "bin/game";
  r.Files = {{"bin/game", 10, kHash, true, true}, {"data/a.pak", 20, kHash, false, false}};
  return r;
}

File file(std::string path, std::string hash = kHash) { return {std::move(path), 1, std::move(hash), false, false}; }

struct Case {
  const char* name;
  std::function<void(Release&)> change;
  std::string want;  // the text after the kind's, or empty for success
};

void expectCases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = goodRelease();
    c.change(r);
    const Status st = validate(r);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(is(st.error(), ErrMalformedRelease));
    EXPECT_EQ(st.error().text(), "release document is malformed: " + c.want);
  }
}

TEST(Validate, EachRuleWithItsMessage) {
  const Case cases[] = {
      {"good", [](Release&) {}, ""},
      {"no channel", [](Release& r) { r.Channel.clear(); }, "no channel"},
      {"no launch exe", [](Release& r) { r.Launch.Exe.clear(); }, "no launch exe"},
      {"first file has no path", [](Release& r) { r.Files[0].Path.clear(); }, "file 0 has no path"},
      {"second file has no path", [](Release& r) { r.Files[1].Path.clear(); }, "file 1 has no path"},
      {"drive letter", [](Release& r) { r.Files.push_back(file("C:/game/x.dll")); }, R"(unsafe path "C:/game/x.dll")"},
      {"absolute", [](Release& r) { r.Files.push_back(file("/x")); }, R"(unsafe path "/x")"},
      {"dot dot", [](Release& r) { r.Files.push_back(file("..")); }, R"(unsafe path "..")"},
      {"dot", [](Release& r) { r.Files.push_back(file(".")); }, R"(unsafe path ".")"},
      {"parent", [](Release& r) { r.Files.push_back(file("../x")); }, R"(unsafe path "../x")"},
      {"escapes after cleaning", [](Release& r) { r.Files.push_back(file("a/../../x")); },
       R"(unsafe path "a/../../x")"},
      {"cleans to nothing", [](Release& r) { r.Files.push_back(file("a/..")); }, R"(unsafe path "a/..")"},
      {"leading backslash", [](Release& r) { r.Files.push_back(file("\\x")); }, R"(unsafe path "\\x")"},
      {"backslash parent", [](Release& r) { r.Files.push_back(file("a\\..\\..\\x")); },
       R"(unsafe path "a\\..\\..\\x")"},
      {"colon as second byte", [](Release& r) { r.Files.push_back(file("a:b")); }, R"(unsafe path "a:b")"},
      {"path quoted with escapes", [](Release& r) { r.Files.push_back(file("/x\n")); }, R"(unsafe path "/x\n")"},
      {"NUL in a path", [](Release& r) { r.Files.push_back(file("game.exe\0.txt"s)); },
       R"(unsafe path "game.exe\x00.txt")"},
      {"colon later is fine", [](Release& r) { r.Files.push_back(file("ab:c")); }, ""},
      {"inner dot dot is fine", [](Release& r) { r.Files.push_back(file("a/../b")); }, ""},
      {"upper-case hash",
       [](Release& r) { r.Files[1].SHA256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; }, ""},
      {"63 digits", [](Release& r) { r.Files[1].SHA256.pop_back(); }, R"("data/a.pak" has a bad hash)"},
      {"65 digits", [](Release& r) { r.Files[1].SHA256 += "0"; }, R"("data/a.pak" has a bad hash)"},
      {"no hash", [](Release& r) { r.Files[1].SHA256.clear(); }, R"("data/a.pak" has a bad hash)"},
      {"g is not hex", [](Release& r) { r.Files[1].SHA256[63] = 'g'; }, R"("data/a.pak" hash is not hex)"},
      {"blank is not hex", [](Release& r) { r.Files[1].SHA256[0] = ' '; }, R"("data/a.pak" hash is not hex)"},
      {"64 bytes with a two-byte letter", [](Release& r) { r.Files[1].SHA256 = kHash.substr(0, 62) + "\xc3\xa9"; },
       R"("data/a.pak" hash is not hex)"},
      {"hash message names the path as written", [](Release& r) { r.Files.push_back(file("Data\\B.pak", "00")); },
       R"("Data\\B.pak" has a bad hash)"},
      {"unsafe launch exe", [](Release& r) { r.Launch.Exe = "../bin/game"; }, R"(unsafe launch exe "../bin/game")"},
      {"absolute launch exe", [](Release& r) { r.Launch.Exe = "/bin/game"; }, R"(unsafe launch exe "/bin/game")"},
      {"NUL in launch exe", [](Release& r) { r.Launch.Exe = "bin/game\0.txt"s; },
       R"(unsafe launch exe "bin/game\x00.txt")"},
      {"NUL in cwd", [](Release& r) { r.Launch.Cwd = "data\0x"s; }, R"(unsafe path "data\x00x")"},
      {"cwd is otherwise not checked", [](Release& r) { r.Launch.Cwd = "../elsewhere"; }, ""},
      {"launch exe not listed", [](Release& r) { r.Launch.Exe = "bin/other"; },
       R"(launch exe "bin/other" is not in the file list)"},
      {"empty file list", [](Release& r) { r.Files.clear(); }, R"(launch exe "bin/game" is not in the file list)"},
      {"launch exe doubled slash is another path", [](Release& r) { r.Launch.Exe = "bin//game"; },
       R"(launch exe "bin//game" is not in the file list)"},
      {"sequence, sizes and duplicates are not checked",
       [](Release& r) {
         r.Sequence = 0;
         r.Files[1].Size = -5;
         r.Files.push_back(r.Files[1]);
       },
       ""},
  };
  expectCases(cases);
}

// A file of 20 bytes has at most one piece, so its index has at most one header and one record.
TEST(Validate, PieceIndexReference) {
  const std::int64_t most = kChunkIndexHeaderBytes + kChunkIndexPieceBytes;
  const auto chunks = [](std::string hash, std::int64_t size) {
    return [hash = std::move(hash), size](Release& r) { r.Files[1].Chunks = ChunkRef{hash, size}; };
  };
  const std::string range = "outside 1 to " + std::to_string(most);
  const Case cases[] = {
      {"good", chunks(kHash, 40), ""},
      {"the largest index the file allows", chunks(kHash, most), ""},
      {"upper-case hash", chunks("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 40), ""},
      {"empty hash", chunks("", 40), R"("data/a.pak" has a bad piece index hash)"},
      {"63 digits", chunks(kHash.substr(1), 40), R"("data/a.pak" has a bad piece index hash)"},
      {"not hex", chunks(kHash.substr(1) + "g", 40), R"("data/a.pak" has a bad piece index hash)"},
      {"zero size", chunks(kHash, 0), R"("data/a.pak" has a piece index of 0 bytes, )" + range},
      {"negative size", chunks(kHash, -1), R"("data/a.pak" has a piece index of -1 bytes, )" + range},
      {"larger than the file allows", chunks(kHash, most + 1),
       R"("data/a.pak" has a piece index of )" + std::to_string(most + 1) + " bytes, " + range},
      {"larger than any index", chunks(kHash, kMaxChunkIndexBytes + 1),
       R"("data/a.pak" has a piece index of )" + std::to_string(kMaxChunkIndexBytes + 1) + " bytes, " + range},
      {"an empty file's index is its header",
       [](Release& r) {
         r.Files[1].Size = 0;
         r.Files[1].Chunks = ChunkRef{kHash, kChunkIndexHeaderBytes};
       },
       ""},
      {"the largest file that may carry pieces",
       [](Release& r) {
         r.Files[1].Size = kMaxChunkedFileSize;
         r.Files[1].Chunks = ChunkRef{kHash, kMaxChunkIndexBytes};
       },
       ""},
      {"a larger file may not",
       [](Release& r) {
         r.Files[1].Size = kMaxChunkedFileSize + 1;
         r.Files[1].Chunks = ChunkRef{kHash, 40};
       },
       R"("data/a.pak" has a size that cannot carry a piece index)"},
      {"a negative size cannot either",
       [](Release& r) {
         r.Files[1].Size = -1;
         r.Files[1].Chunks = ChunkRef{kHash, 40};
       },
       R"("data/a.pak" has a size that cannot carry a piece index)"},
      {"the file's own hash is checked first",
       [](Release& r) {
         r.Files[1].SHA256 = "bad";
         r.Files[1].Chunks = ChunkRef{"", 0};
       },
       R"("data/a.pak" has a bad hash)"},
  };
  expectCases(cases);
}

TEST(Validate, LaunchExeMatchesWithoutCaseOrSlashDirection) {
  const Case cases[] = {
      {"other case", [](Release& r) { r.Launch.Exe = "Bin/GAME"; }, ""},
      {"backslashes", [](Release& r) { r.Launch.Exe = "bin\\game"; }, ""},
      {"both", [](Release& r) { r.Launch.Exe = "BIN\\Game"; }, ""},
      {"file written with backslashes",
       [](Release& r) {
         r.Files[0].Path = "Game\\Main.EXE";
         r.Launch.Exe = "game/main.exe";
       },
       ""},
      {"accented capital",
       [](Release& r) {
         r.Files[0].Path = "bin/\xc3\x89lan";
         r.Launch.Exe = "BIN/\xc3\xa9LAN";
       },
       ""},
      {"matches a later file", [](Release& r) { r.Launch.Exe = "DATA/A.PAK"; }, ""},
  };
  expectCases(cases);
}

TEST(Validate, FirstFailureWins) {
  const Case cases[] = {
      {"channel before launch exe",
       [](Release& r) {
         r.Channel.clear();
         r.Launch.Exe.clear();
       },
       "no channel"},
      {"launch exe emptiness before files",
       [](Release& r) {
         r.Launch.Exe.clear();
         r.Files[0].Path.clear();
       },
       "no launch exe"},
      {"files in list order",
       [](Release& r) {
         r.Files[0].SHA256 = "bad";
         r.Files[1].Path = "/x";
       },
       R"("bin/game" has a bad hash)"},
      {"path before hash",
       [](Release& r) {
         r.Files[1].Path = "../x";
         r.Files[1].SHA256 = "bad";
       },
       R"(unsafe path "../x")"},
      {"length before hex digits", [](Release& r) { r.Files[1].SHA256 = "xyz"; }, R"("data/a.pak" has a bad hash)"},
      {"files before unsafe launch exe",
       [](Release& r) {
         r.Files[1].Path = "C:/x";
         r.Launch.Exe = "../game";
       },
       R"(unsafe path "C:/x")"},
      {"files before unlisted launch exe",
       [](Release& r) {
         r.Files[1].SHA256[0] = 'g';
         r.Launch.Exe = "missing";
       },
       R"("data/a.pak" hash is not hex)"},
      {"unsafe launch exe before not listed", [](Release& r) { r.Launch.Exe = "a/../../x"; },
       R"(unsafe launch exe "a/../../x")"},
      {"a bad file after the launch exe's own file is still found", [](Release& r) { r.Files.push_back(file("")); },
       "file 2 has no path"},
  };
  expectCases(cases);
}

}  // namespace
}  // namespace vy::core
