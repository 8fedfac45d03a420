/*
 * Feeds JSON texts to the release decoder and checks the records, or the exact error text, that
 * come out, then writes records back to JSON and decodes them again. Most tests call
 * decodeRelease, which only decodes, so odd values such as a negative size are accepted there;
 * those that call decodeValidRelease or decodeValidReleaseBase64 also go through validate. Two
 * tests compare ways of reading one document: the compact reader against the general one, and
 * base64 read by windows against the whole text. They rely on the rule that the way taken must not
 * change the outcome. Error texts are mostly compared in full, so rewording one breaks a test.
 */
#include "launcher/core/release/release.h"

#include <limits>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"

namespace vy::core {
namespace {

// A well-formed SHA-256 text, 64 hexadecimal digits, for documents that must pass validate. Tests
// that stop at decodeRelease also use short texts such as "x", since decoding does not look at the
// form of the hash.
const std::string kHash(64, 'a');

TEST(Release, DecodesEveryField) {
  // The blank between "files": and its bracket is enough to make the compact reader give up, so
  // this document is read by the general reader.
  const std::string doc = R"({
    "channel": "linux-x86_64",
    "sequence": 42,
    "version": "1.4.2",
    "issued": "2026-12-21T10:00:00.5+01:00",
    "min_launcher": 7,
    "valid_until": "2027-01-31T00:00:00Z",
    "files": [
      {"path": "bin/game", "size": 1234, "sha256": ")" +
                          kHash + R"(", "critical": true, "executable": true},
      {"path": "data\\maps\\x.map", "size": 0, "sha256": ")" +
                          kHash + R"("}
    ],
    "launch": {"exe": "bin/game", "args": ["--realm", "brimwal"], "cwd": "bin"},
    "notes": "Winter update"
  })";
  auto r = decodeRelease(doc);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Channel, "linux-x86_64");
  EXPECT_EQ(r->Sequence, 42u);
  EXPECT_EQ(r->Version, "1.4.2");
  EXPECT_EQ(r->Issued.text(), "2026-12-21T10:00:00.5+01:00");
  // text() gives back the spelling of the document, while utc() is the instant: 10:00:00.5 at one
  // hour east of UTC is 09:00:00.5Z, and the offset stays readable as 3600 seconds.
  EXPECT_EQ(r->Issued.offsetSeconds(), 3600);
  EXPECT_EQ(r->Issued.utc(), Timestamp::parse("2026-12-21T09:00:00.5Z")->utc());
  EXPECT_EQ(r->MinLauncher, 7);
  EXPECT_EQ(r->ValidUntil.text(), "2027-01-31T00:00:00Z");
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Path, "bin/game");
  EXPECT_EQ(r->Files[0].Size, 1234);
  EXPECT_EQ(r->Files[0].SHA256, kHash);
  EXPECT_TRUE(r->Files[0].Critical);
  EXPECT_TRUE(r->Files[0].Executable);
  // The doubled backslashes are JSON escapes, so the path holds single ones. Decoding leaves them
  // as they are and does no path cleaning.
  EXPECT_EQ(r->Files[1].Path, "data\\maps\\x.map");
  EXPECT_FALSE(r->Files[1].Critical);
  EXPECT_FALSE(r->Files[1].Executable);
  EXPECT_EQ(r->Launch.Exe, "bin/game");
  EXPECT_EQ(r->Launch.Args, (std::vector<std::string>{"--realm", "brimwal"}));
  EXPECT_EQ(r->Launch.Cwd, "bin");
  EXPECT_EQ(r->Notes, "Winter update");
}

TEST(Release, UnknownKeysAreIgnored) {
  // Keys are matched with regard to case: were "Sequence" taken for "sequence", its text value
  // would fail the document with a type error instead of leaving the number at 0. Unknown members
  // are tried at three levels: the release, a file and the launch object.
  auto r = decodeRelease(R"({"channel": "c", "extra": {"deep": [1, 2]}, "Sequence": "not read",
    "files": [{"path": "a", "mode": 493, "sha256": "x"}], "launch": {"exe": "a", "env": ["X=1"]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Channel, "c");
  EXPECT_EQ(r->Sequence, 0u);
  ASSERT_EQ(r->Files.size(), 1u);
  EXPECT_EQ(r->Files[0].Path, "a");
  EXPECT_EQ(r->Launch.Exe, "a");
}

TEST(Release, MissingKeysAndNullsLeaveZero) {
  // Three ways for a value to be missing: no key at all, a null at the top level, and nulls inside
  // a launch object that is itself present. They must be indistinguishable in the result.
  for (const char* doc : {
           "{}",
           R"({"channel": null, "sequence": null, "version": null, "issued": null, "min_launcher": null,
               "valid_until": null, "files": null, "launch": null, "notes": null})",
           R"({"launch": {"exe": null, "args": null, "cwd": null}})",
       }) {
    SCOPED_TRACE(doc);
    auto r = decodeRelease(doc);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Channel, "");
    EXPECT_EQ(r->Sequence, 0u);
    EXPECT_EQ(r->Version, "");
    EXPECT_TRUE(r->Issued.isZero());
    EXPECT_EQ(r->MinLauncher, 0);
    EXPECT_TRUE(r->ValidUntil.isZero());
    EXPECT_TRUE(r->Files.empty());
    EXPECT_EQ(r->Launch.Exe, "");
    EXPECT_TRUE(r->Launch.Args.empty());
    EXPECT_EQ(r->Launch.Cwd, "");
    EXPECT_EQ(r->Notes, "");
  }
}

TEST(Release, NullElementsDecodeToZeroValues) {
  // A null element keeps its place instead of being dropped: the first file becomes a zero File,
  // and the second argument becomes an empty text, so the arguments after it do not shift. Without
  // the null check in readLaunch, asking the null for a string would throw.
  auto r = decodeRelease(R"({"files": [null, {"path": "a", "size": null, "critical": null}],
    "launch": {"args": ["x", null, "y"]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Path, "");
  EXPECT_EQ(r->Files[1].Path, "a");
  EXPECT_EQ(r->Files[1].Size, 0);
  EXPECT_FALSE(r->Files[1].Critical);
  EXPECT_EQ(r->Launch.Args, (std::vector<std::string>{"x", "", "y"}));
}

// An absent or null "chunks" leaves no ChunkRef, whereas an empty object gives one with zero
// fields; callers can tell the two apart by has_value(). The rows with odd hashes or sizes succeed
// because only decoding is tested here. The last row is 2^63, one more than a signed 64-bit
// integer can hold.
TEST(Release, PieceIndexMember) {
  struct Case {
    std::string chunks;  // the member's JSON text, or empty for no member
    std::optional<ChunkRef> want;
    std::string err;  // when the document fails
  } cases[] = {
      {"", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"({"sha256": ")" + kHash + R"(", "size": 4132})", ChunkRef{kHash, 4132}, ""},
      {R"({"size": 7, "sha256": "AB", "more": [1]})", ChunkRef{"AB", 7}, ""},
      {"{}", ChunkRef{}, ""},
      {R"({"sha256": null, "size": null})", ChunkRef{}, ""},
      {"5", std::nullopt, "[json.exception.type_error.302] type must be object, but is number"},
      {"[]", std::nullopt, "[json.exception.type_error.302] type must be object, but is array"},
      {R"("x")", std::nullopt, "[json.exception.type_error.302] type must be object, but is string"},
      {R"({"sha256": 1})", std::nullopt, "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"size": "1"})", std::nullopt, "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"size": 1.5})", std::nullopt, R"(number 1.5 for "size" is not a signed 64-bit integer)"},
      {R"({"size": 9223372036854775808})", std::nullopt,
       R"(number 9223372036854775808 for "size" is not a signed 64-bit integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    // An empty text in the table means that the member is left out altogether, which is a
    // different document from one with a null member.
    const std::string member = c.chunks.empty() ? "" : R"(, "chunks": )" + c.chunks;
    auto r = decodeRelease(R"({"files": [{"path": "a", "size": 9, "sha256": ")" + kHash + R"(")" + member + "}]}");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Files.size(), 1u);
    const File& f = r->Files[0];
    EXPECT_EQ(f.Size, 9);
    // Presence has to agree before the loop goes on, because the lines below dereference both
    // optionals.
    ASSERT_EQ(f.Chunks.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(f.Chunks->SHA256, c.want->SHA256);
    EXPECT_EQ(f.Chunks->Size, c.want->Size);
  }
}

TEST(Release, PieceIndexMemberIsWrittenAndReadBack) {
  File f{"a", 9, kHash, false, true, ChunkRef{kHash, 68}};
  // The library keeps object keys sorted, so the text starts with "chunks" whatever order
  // fileToJson sets them in. The critical flag is false and therefore has no key, while the true
  // executable flag has one.
  EXPECT_EQ(fileToJson(f).dump(), R"({"chunks":{"sha256":")" + kHash +
                                      R"(","size":68},"executable":true,"path":"a",)"
                                      R"("sha256":")" +
                                      kHash + R"(","size":9})");
  Release r;
  r.Channel = "c";
  r.Launch.Exe = "a";
  r.Files = {f, {"b", 1, kHash, false, false, std::nullopt}};
  const nlohmann::json j = releaseToJson(r);
  EXPECT_EQ(j["files"][0], fileToJson(f));
  EXPECT_FALSE(j["files"][1].contains("chunks"));
  // dump() without an indent writes the compact form, so this round trip goes through the
  // hand-written reader, and through validate after it. The size 68 is the highest that the 9-byte
  // file allows, as the range in the error text below shows.
  auto back = decodeValidRelease(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->Files.size(), 2u);
  ASSERT_TRUE(back->Files[0].Chunks.has_value());
  EXPECT_EQ(back->Files[0].Chunks->SHA256, kHash);
  EXPECT_EQ(back->Files[0].Chunks->Size, 68);
  EXPECT_FALSE(back->Files[1].Chunks.has_value());

  // A bad member is signed data like any other: the whole release is refused.
  r.Files[0].Chunks->Size = 0;
  // Zero is a good integer to the decoder, so it is validate that refuses it, being below the
  // range of 1 to 68. The error names the file by its path and starts with the text of
  // ErrMalformedRelease.
  auto bad = decodeValidRelease(releaseToJson(r).dump());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), R"(release document is malformed: "a" has a piece index of 0 bytes, outside 1 to 68)");
}

// The values sit at the edges of the two integer types: 2^64 - 1 fits only the unsigned one, and
// 2^63 is the first that a signed one cannot hold. A detour through a double or a signed integer
// would change them. Negative numbers are accepted for signed fields, since judging them is not
// the decoder's work.
TEST(Release, IntegersKeepTheirFullRange) {
  struct Case {
    std::string doc;
    std::uint64_t sequence;
    std::int64_t minLauncher, size;
  } cases[] = {
      {R"({"sequence": 18446744073709551615})", std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {R"({"sequence": 9223372036854775807})", 9223372036854775807u, 0, 0},
      {R"({"sequence": 9223372036854775808})", 9223372036854775808u, 0, 0},
      {R"({"sequence": 0})", 0, 0, 0},
      {R"({"min_launcher": -3, "files": [{"size": -1}]})", 0, -3, -1},
      {R"({"min_launcher": 9223372036854775807, "files": [{"size": -9223372036854775808}]})", 0,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeRelease(c.doc);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Sequence, c.sequence);
    EXPECT_EQ(r->MinLauncher, c.minLauncher);
    // Rows without a "files" member expect a size of 0, so the element is read only when there is
    // one.
    EXPECT_EQ(r->Files.empty() ? 0 : r->Files[0].Size, c.size);
  }
}

// Each row has one value of the wrong type, and the expected text is the JSON library's own
// description, passed on unchanged without the ErrMalformedRelease prefix that decodeValidRelease
// adds. In the row with a null hash, the null passes as a zero value and the number given for the
// flag is what fails.
TEST(Release, WrongTypesFailTheWholeDocument) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"channel": 5})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"channel": ["c"]})", "[json.exception.type_error.302] type must be string, but is array"},
      {R"({"version": true})", "[json.exception.type_error.302] type must be string, but is boolean"},
      {R"({"notes": {}})", "[json.exception.type_error.302] type must be string, but is object"},
      {R"({"sequence": "5"})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"min_launcher": false})", "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"issued": 5})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": {}})", "[json.exception.type_error.302] type must be array, but is object"},
      {R"({"files": "a"})", "[json.exception.type_error.302] type must be array, but is string"},
      {R"({"files": [5]})", "[json.exception.type_error.302] type must be object, but is number"},
      {R"({"files": [{"path": 1}]})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": [{"size": "1"}]})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"files": [{"sha256": null, "critical": 1}]})",
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {R"({"files": [{"executable": "true"}]})", "[json.exception.type_error.302] type must be boolean, but is string"},
      {R"({"launch": []})", "[json.exception.type_error.302] type must be object, but is array"},
      {R"({"launch": {"exe": 1}})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"launch": {"args": "x"}})", "[json.exception.type_error.302] type must be array, but is string"},
      {R"({"launch": {"args": [1]}})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"launch": {"cwd": false}})", "[json.exception.type_error.302] type must be string, but is boolean"},
      {"[]", "[json.exception.type_error.302] type must be object, but is array"},
      {"null", "[json.exception.type_error.302] type must be object, but is null"},
      {R"("release")", "[json.exception.type_error.302] type must be object, but is string"},
      // A bad value late in the document still fails it, after good fields were read.
      {R"({"channel": "c", "files": [{"path": "a"}, {"path": "b", "size": 1.5}]})",
       R"(number 1.5 for "size" is not a signed 64-bit integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeRelease(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The files are read while the document is parsed; the outcome is still the whole
// document's: the last "files" member counts, an error in a field before "files" wins over a
// bad file, and a syntax error after the files fails everything.
TEST(Release, FilesReadWhileParsingGiveTheWholeDocumentsOutcome) {
  // The stream's first callback clears both the files and the remembered error, so a bad first
  // array followed by a good second one decodes to "b" alone. When the last "files" is null or an
  // object, the files already streamed are not used. A "files" key inside another member is not
  // the release's. Of two bad files the first one's error is kept: "must be string" for the path,
  // not "must be number" for the size after it.
  struct Case {
    std::string doc;
    std::vector<std::string> paths;  // when it decodes
    std::string err;                 // otherwise; "parse_error" for any syntax error
  } cases[] = {
      {R"({"files": [{"path": "a"}, null, {"path": "b"}]})", {"a", "", "b"}, ""},
      {R"({"files": [{"path": "a"}], "files": [{"path": "b"}]})", {"b"}, ""},
      {R"({"files": [{"path": 1}], "files": [{"path": "b"}]})", {"b"}, ""},
      {R"({"files": [{"path": "a"}], "files": null})", {}, ""},
      {R"({"files": [{"path": "a"}], "files": {}})",
       {},
       "[json.exception.type_error.302] type must be array, but is object"},
      {R"({"files": {}, "files": [{"path": "b"}]})", {"b"}, ""},
      {R"({"files": [{"path": "a", "x": {"files": [1]}}], "notes": "n"})", {"a"}, ""},
      {R"({"x": {"files": [{"path": 1}]}, "files": []})", {}, ""},
      {R"({"files": [[{"path": "a"}]]})", {}, "[json.exception.type_error.302] type must be object, but is array"},
      {R"({"files": [{"path": 1}], "channel": 5})",
       {},
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": [{"path": 1}, {"size": "1"}]})",
       {},
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": [{"path": 1}], "notes": 5})",
       {},
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": [{"path": "a"}], "launch": {"exe": 1}})",
       {},
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"files": [{"path": "a"}, {"path": 1}] )", {}, "parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeRelease(c.doc);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      std::vector<std::string> paths;
      for (const File& f : r->Files) paths.push_back(f.Path);
      EXPECT_EQ(paths, c.paths);
    } else if (c.err == "parse_error") {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, because the rest of a syntax error gives the position and what
      // the parser met there.
      EXPECT_TRUE(r.error().text().starts_with("[json.exception.parse_error")) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// A number must be written as an integer: 1.0 and 1e3 are whole in value, but the parser holds
// them as floating point, so they are refused. The error prints the parsed value, not the source
// text. So 1e3 appears as 1000.0, and 2^64, too large for the parser's integers, appears as
// 1.8446744073709552e+19, while 2^63 still fits the unsigned type and keeps its digits.
TEST(Release, IntegersMustBeWholeAndInRange) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"sequence": -1})", R"(number -1 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"sequence": -9223372036854775808})",
       R"(number -9223372036854775808 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"sequence": 1.5})", R"(number 1.5 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"sequence": 1.0})", R"(number 1.0 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"sequence": 1e3})", R"(number 1000.0 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"sequence": 18446744073709551616})",
       R"(number 1.8446744073709552e+19 for "sequence" is not an unsigned 64-bit integer)"},
      {R"({"min_launcher": 9223372036854775808})",
       R"(number 9223372036854775808 for "min_launcher" is not a signed 64-bit integer)"},
      {R"({"min_launcher": 2.5})", R"(number 2.5 for "min_launcher" is not a signed 64-bit integer)"},
      {R"({"files": [{"size": 18446744073709551615}]})",
       R"(number 18446744073709551615 for "size" is not a signed 64-bit integer)"},
      {R"({"files": [{"size": -9223372036854775809}]})",
       R"(number -9.223372036854776e+18 for "size" is not a signed 64-bit integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeRelease(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Release, BadTimesFailTheDocument) {
  // An empty text is a bad time, unlike a null or a missing key, which leave the zero time. The
  // second row has the right shape but names a day that February does not have, so its error
  // differs.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"issued": "x"})", R"(parsing time "x" as RFC 3339: want YYYY-MM-DDTHH:MM:SS)"},
      {R"({"valid_until": "2026-02-30T00:00:00Z"})",
       R"(parsing time "2026-02-30T00:00:00Z" as RFC 3339: day out of range)"},
      {R"({"valid_until": ""})", R"(parsing time "" as RFC 3339: want YYYY-MM-DDTHH:MM:SS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeRelease(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Release, SyntaxErrorsCarryTheReadersDescription) {
  for (const char* doc : {"", "{", R"({"channel": "c"} x)", R"({"channel": "c",})", "{'a': 1}"}) {
    SCOPED_TRACE(doc);
    auto r = decodeRelease(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("[json.exception.parse_error.101] parse error at line 1, column "))
        << r.error().text();
  }
  // One message is compared in full. The input is a single byte, so the parser reports its end at
  // column 2. The compact reader finds no files array here, and the error comes from the general
  // reader.
  auto r = decodeRelease("{");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
            "unexpected end of input; expected string literal");
}

// The signing tool's compact form is read by a faster way than any other text; whatever it is
// given, the outcome is the general reader's, which a blank before the files array forces.
TEST(Release, TheCompactFormDecodesAsEveryOtherForm) {
  const std::string h = kHash;
  // Named apart from the list because it is decoded once more after the loop. Its first reference
  // puts "size" before "sha256": the compact reader records the keys it has seen as bits and so
  // accepts them in either order.
  const std::string pieces = R"({"files":[{"chunks":{"size":68,"sha256":"x"}},{"chunks":{}},{"path":"b"}]})";
  const std::string cases[] = {
      R"({"channel":"c","files":[{"critical":true,"executable":true,"path":"bin/game","sha256":")" + h +
          R"(","size":17},{"critical":false,"executable":false,"path":"data/x.map","sha256":")" + h +
          R"(","size":9223372036854775807},{"path":"n","size":-5}],"issued":"2026-12-21T10:00:00Z",)"
          R"("launch":{"args":["a"],"exe":"bin/game"},"min_launcher":2,"notes":"n","sequence":7,"version":"1"})",
      R"({"files":[]})",
      R"({"files":[{}]})",
      R"({"files":[{"path":"a"}],"files":[{"path":"b"}]})",
      R"({"fil\u0065s":[{"path":"a"}]})",
      R"({"files":[{"path":"a"}],"fil\u0065s":[{"path":"b"}]})",
      R"({"notes":"files","files":[{"path":"x"}]})",
      R"({"launch":{"exe":"e","files":[1]},"files":[{"path":"a"}]})",
      R"({"files":[{"path":"a\u0041"}]})",
      R"({"files":[{"path":"data\\x.map"}]})",
      R"({"files":[{"path":"\u00e9"}]})",
      "{\"files\":[{\"path\":\"\xc3\xa9\"}]}",
      "{\"files\":[{\"path\":\"\xc3\"}]}",
      R"({"files":[{"path":"a","x":1}]})",
      R"({"files":[{"path":"a","path":"b"}]})",
      R"({"files":[null]})",
      R"({"files":[{"path":1}]})",
      R"({"files":[{"size":"1"}]})",
      R"({"files":[{"size":1e3}]})",
      R"({"files":[{"size":1.0}]})",
      R"({"files":[{"size":-0}]})",
      R"({"files":[{"size":01}]})",
      R"({"files":[{"size":9223372036854775808}]})",
      R"({"files":[{"critical":null}]})",
      R"({"files":[{"critical":1}]})",
      R"({"files":[{"path":"a"}],"channel":5})",
      R"({"channel":5,"files":[{"path":1}]})",
      R"({"files":[{"path":"a"}])",
      R"({"files":[{"path":"a"},]})",
      R"({"files":[{"path":"a"}]]})",
      R"({"files":[{"path":"a"}]} x)",
      R"([{"files":[]}])",
      R"({"files":[[{"path":"a"}]]})",
      R"({"files":{}})",
      R"({"files":[{"chunks":{"sha256":")" + h + R"(","size":68},"path":"a","sha256":")" + h + R"(","size":9}]})",
      pieces,
      R"({"files":[{"chunks":{"sha256":"x","x":1}}]})",
      R"({"files":[{"chunks":{"sha256":"x","sha256":"y"}}]})",
      R"({"files":[{"chunks":{"size":"68"}}]})",
      R"({"files":[{"chunks":{"size":1.5}}]})",
      R"({"files":[{"chunks":null}]})",
      R"({"files":[{"chunks":[]}]})",
      R"({"files":[{"chunks":{"sha256":"x"},"chunks":{"sha256":"y"}}]})",
      R"({"files":[{"chunks":{"sha256":"x"}]})",
  };
  // The blank moves a syntax error's column by one; the rest of its text must agree.
  auto outcome = [](const std::string& doc) {
    const Result<Release> r = decodeRelease(doc);
    if (!r) return "error " + std::regex_replace(r.error().text(), std::regex("column [0-9]+"), "column N");
    // releaseToJson leaves out a zero time, so the text of Issued is added to have it compared in
    // either case.
    return releaseToJson(*r).dump() + " issued " + r->Issued.text();
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc);
    std::string general = doc;
    // The text searched for is 9 characters long, and its bracket is the one at offset 8, so the
    // blank goes between the colon and the bracket. For a top-level array, locate then meets a
    // blank where it wants the bracket and gives up. A document without this exact text, such as
    // one whose "files" is an object, stays unchanged.
    if (const auto at = general.find("\"files\":["); at != std::string::npos) general.insert(at + 8, " ");
    EXPECT_EQ(outcome(doc), outcome(general));
  }
  // And the compact form itself is read right.
  const Result<Release> r = decodeRelease(cases[0]);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(r->Files[0].Path, "bin/game");
  EXPECT_EQ(r->Files[0].Size, 17);
  EXPECT_EQ(r->Files[0].SHA256, kHash);
  EXPECT_TRUE(r->Files[0].Critical);
  EXPECT_TRUE(r->Files[0].Executable);
  EXPECT_EQ(r->Files[1].Path, "data/x.map");
  // The largest signed 64-bit value must survive the compact reader's own integer parsing, just as
  // the negative size below must.
  EXPECT_EQ(r->Files[1].Size, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(r->Files[1].Critical);
  EXPECT_EQ(r->Files[2].Size, -5);
  EXPECT_EQ(r->Files[2].SHA256, "");
  EXPECT_EQ(r->Sequence, 7u);
  EXPECT_EQ(r->Launch.Args, std::vector<std::string>{"a"});
  // A piece index in the compact form, and a file without one beside it.
  const Result<Release> indexed = decodeRelease(pieces);
  ASSERT_TRUE(indexed.has_value()) << indexed.error().text();
  ASSERT_EQ(indexed->Files.size(), 3u);
  ASSERT_TRUE(indexed->Files[0].Chunks.has_value());
  EXPECT_EQ(indexed->Files[0].Chunks->SHA256, "x");
  EXPECT_EQ(indexed->Files[0].Chunks->Size, 68);
  // An empty object still counts as a reference: the compact reader creates the ChunkRef before it
  // reads any member, which matches what the general reader gives for the same text.
  ASSERT_TRUE(indexed->Files[1].Chunks.has_value());
  EXPECT_EQ(indexed->Files[1].Chunks->SHA256, "");
  EXPECT_FALSE(indexed->Files[2].Chunks.has_value());
  EXPECT_EQ(indexed->Files[2].Path, "b");
}

// The signed document read again from its base64 a window at a time gives what reading it
// whole gives, for every window from a few bytes (records cut at every place) up to the
// default, and for documents in other forms, that fail, or that are not base64 at all.
TEST(Release, ReadingTheBase64AWindowAtATimeGivesWhatTheWholeDocumentGives) {
  Release big;
  big.Channel = "c";
  big.Sequence = 9;
  big.Launch.Exe = "bin/game";
  // Keys are written in byte order, so the notes come after the files. At 5000 characters they are
  // longer than each window tried below except the default, and the search for the files array has
  // to skip one string across window moves.
  big.Notes = std::string(5000, 'n');
  for (int i = 0; i < 300; ++i) {
    // The three remainders run independently and repeat together after 3 * 5 * 7 = 105 files, so
    // 300 files contain all eight combinations of critical, executable and piece index, and the
    // records differ in length.
    File f{"data/" + std::to_string(i) + ".bin", i * 7, kHash, i % 7 == 0, i % 5 == 0};
    if (i % 3 == 0) f.Chunks = ChunkRef{kHash, 36 + i};
    big.Files.push_back(std::move(f));
  }
  big.Files.push_back({"bin/game", 1, kHash, true, true});
  const std::string compact = releaseToJson(big).dump();
  Release badHash = big;
  badHash.Files[150].SHA256 = "x";
  Release badPiece = big;
  // Index 3 is a multiple of 3, so this file has a reference and the dereference is valid.
  badPiece.Files[3].Chunks->Size = 0;
  struct Case {
    const char* name;
    std::string doc;
    // This tells which reader was used, not whether the release was good: the two damaged releases
    // are read by windows in full and refused only by validate afterwards.
    bool windowed;  // read by windows when the window holds a record
  };
  // The short documents cover the padding of base64: one byte ends in "==", two bytes in "=", and
  // the empty one has no text at all. "{}" is complete JSON but has no files array, so it is not
  // read by windows either. The doubled "files" stops the search at its second key.
  const Case cases[] = {
      {"the signing tool's form", compact, true},
      {"with blanks", releaseToJson(big).dump(1), false},
      {"a bad hash in the middle", releaseToJson(badHash).dump(), true},
      {"a bad piece index", releaseToJson(badPiece).dump(), true},
      {"files twice", R"({"files":[],"launch":{"exe":"a"},"files":[{"path":"a","sha256":")" + kHash + R"("}]})", false},
      {"cut short", compact.substr(0, compact.size() / 2), false},
      {"empty", "", false},
      {"one byte", "{", false},
      {"two bytes", "{}", false},
  };
  auto outcome = [](const Result<Release>& r) {
    // The kind of the error is made part of the outcome, so both ways must agree on
    // ErrMalformedRelease as well as on the text.
    if (!r) return "error " + r.error().text() + (is(r.error(), ErrMalformedRelease) ? " (malformed)" : "");
    return releaseToJson(*r).dump();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = outcome(decodeValidRelease(c.doc));
    const std::string base64 = base64Encode(asBytes(c.doc));
    // A window of 1 is raised to 4. Up to 61 bytes, a window cannot hold even one 64-digit hash,
    // so the big releases fall back to being decoded whole, and only the equal result matters.
    for (const std::size_t window : {std::size_t{1}, std::size_t{5}, std::size_t{61}, std::size_t{1000},
                                     std::size_t{4096}, std::size_t{4097}, kReleaseWindow}) {
      SCOPED_TRACE(window);
      bool windowed = false;
      EXPECT_EQ(outcome(decodeValidReleaseBase64(base64, window, &windowed)), whole);
      // The compact reader keeps a quarter of the window ahead of each record. From 4096 on that
      // is at least 1024 bytes, more than any record here takes, so which way was used is certain
      // only from this size.
      if (window >= 4096) {
        EXPECT_EQ(windowed, c.windowed);
      }
    }
  }
  // This is the base64 of "{}" without its final "=". Three characters are not a multiple of four,
  // so the windowed reader marks it as failed at once, and decoding it whole then supplies the
  // error.
  const Result<Release> notBase64 = decodeValidReleaseBase64("e30");
  ASSERT_FALSE(notBase64);
  EXPECT_TRUE(is(notBase64.error(), ErrMalformedRelease));
  EXPECT_EQ(notBase64.error().text(), "release document is malformed: release is not base64");
}

// A file's piece index reference is its own: copies and assignments never share it, so a tool
// that edits one copy's reference leaves every other copy as it was.
TEST(Release, CopiesOfAFileKeepTheirOwnPieceIndexReference) {
  File f{"a", 1, kHash, false, false};
  f.Chunks = ChunkRef{kHash, 68};
  File copy = f;
  copy.Chunks->SHA256 = "changed";
  copy.Chunks->Size = 1;
  EXPECT_EQ(f.Chunks->SHA256, kHash);
  EXPECT_EQ(f.Chunks->Size, 68);
  File assigned;
  // The assignment is made before f loses its reference, so the copy must own a ChunkRef that
  // outlives the reset. The second assignment goes the other way: taking over an absent reference
  // must clear the one already there.
  assigned = f;
  f.Chunks.reset();
  ASSERT_TRUE(assigned.Chunks.has_value());
  EXPECT_EQ(assigned.Chunks->Size, 68);
  EXPECT_FALSE(f.Chunks);
  assigned = f;
  EXPECT_FALSE(assigned.Chunks);
  const std::optional<ChunkRef> asOptional = copy.Chunks;
  ASSERT_TRUE(asOptional.has_value());
  EXPECT_EQ(asOptional->SHA256, "changed");
}

TEST(Release, CriticalCopiesMarkedFilesInOrder) {
  Release r;
  r.Files = {{"a", 1, kHash, true, false}, {"b", 2, kHash, false, true}, {"c", 3, kHash, true, true}};
  auto critical = r.Critical();
  ASSERT_EQ(critical.size(), 2u);
  EXPECT_EQ(critical[0].Path, "a");
  EXPECT_EQ(critical[1].Path, "c");
  EXPECT_EQ(critical[1].Size, 3);
  EXPECT_TRUE(critical[1].Executable);
  // Changing the returned list must leave the release untouched, since Critical() returns copies
  // and not references into Files.
  critical[0].Path = "changed";
  EXPECT_EQ(r.Files[0].Path, "a");

  r.Files[0].Critical = r.Files[2].Critical = false;
  EXPECT_TRUE(r.Critical().empty());
  EXPECT_TRUE(Release{}.Critical().empty());
}

TEST(Release, ToJsonRoundTripsAndKeepsTimeText) {
  // The fraction .50 and the two offsets would be lost if times were written from the instant, so
  // they show that the text itself is kept. The empty argument must survive too. Decoding alone is
  // used in both directions, so the negative min_launcher is not judged.
  auto r = decodeRelease(R"({"channel": "linux-x86_64", "sequence": 18446744073709551615, "version": "v",
    "issued": "2026-12-21T10:00:00.50+01:00", "min_launcher": -2, "valid_until": "2027-01-01T00:00:00-05:00",
    "files": [{"path": "a\\b", "size": 9, "sha256": ")" +
                         kHash + R"(", "critical": true},
              {"path": "c", "size": 1, "sha256": ")" +
                         kHash + R"(", "executable": true}],
    "launch": {"exe": "c", "args": ["-x", ""], "cwd": "d"}, "notes": "n"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const nlohmann::json j = releaseToJson(*r);
  EXPECT_EQ(j["issued"], "2026-12-21T10:00:00.50+01:00");
  EXPECT_EQ(j["valid_until"], "2027-01-01T00:00:00-05:00");
  EXPECT_EQ(j["sequence"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  auto back = decodeRelease(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Channel, r->Channel);
  EXPECT_EQ(back->Sequence, r->Sequence);
  EXPECT_EQ(back->Version, r->Version);
  EXPECT_EQ(back->Issued, r->Issued);
  EXPECT_EQ(back->MinLauncher, r->MinLauncher);
  EXPECT_EQ(back->ValidUntil, r->ValidUntil);
  ASSERT_EQ(back->Files.size(), 2u);
  // The bound of 2 relies on the size check just above for back, and on the two files in the
  // document for r.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->Files[i].Path, r->Files[i].Path);
    EXPECT_EQ(back->Files[i].Size, r->Files[i].Size);
    EXPECT_EQ(back->Files[i].SHA256, r->Files[i].SHA256);
    EXPECT_EQ(back->Files[i].Critical, r->Files[i].Critical);
    EXPECT_EQ(back->Files[i].Executable, r->Files[i].Executable);
  }
  EXPECT_EQ(back->Launch.Exe, r->Launch.Exe);
  EXPECT_EQ(back->Launch.Args, r->Launch.Args);
  EXPECT_EQ(back->Launch.Cwd, r->Launch.Cwd);
  EXPECT_EQ(back->Notes, r->Notes);
}

TEST(Release, ToJsonOmitsZeroOptionalFields) {
  Release r;
  r.Channel = "c";
  r.Files = {{"a", 0, kHash, false, false}};
  r.Launch.Exe = "a";
  const nlohmann::json j = releaseToJson(r);
  // Channel, files, the launch exe, sequence and version are written even when zero or empty, as
  // are a file's path, hash and size. Times, min_launcher, notes, arguments, working folder, flags
  // and the piece index appear only when set. Comparing the whole text also fixes the key order
  // and the absence of blanks, which the compact reader depends on for its form.
  EXPECT_EQ(j.dump(), R"({"channel":"c","files":[{"path":"a","sha256":")" + kHash +
                          R"(","size":0}],"launch":{"exe":"a"},"sequence":0,"version":""})");
}

}  // namespace
}  // namespace vy::core
