#include "launcher/core/release/json_bounded.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_shapes.h"

namespace vy::core::jsonf {
namespace {

using nlohmann::json;
using test::nestedArrays;
using test::nestedObjects;

// The document as the library's own parser gives it, or its error text.
std::string viaLibrary(const std::string& text) {
  try {
    return json::parse(text).dump();
  } catch (const json::exception& e) {
    return e.what();
  }
}

std::string viaBounded(const std::string& text) {
  auto doc = parseBounded(text);
  return doc ? doc->dump() : doc.error().text();
}

// Within the bound the reader is the library's: same values, same duplicates, same errors.
TEST(ParseBounded, ReadsWhatTheLibraryReads) {
  const std::string cases[] = {
      R"({"b":[1,-2,2.5,18446744073709551615,-9223372036854775808,true,false,null],"a":"x\u00e9\n"})",
      R"({"a":1,"a":{"b":2},"c":[{"a":1,"a":[3]}]})",
      R"([[],{},[{}],{"":[]}])",
      "\xEF\xBB\xBF {\"a\":1}\n\t",
      R"("just a text")",
      "12",
      "null",
      nestedArrays(kMaxJsonDepth),
      nestedObjects(kMaxJsonDepth),
      "",
      "   ",
      "{",
      R"({"a":1,})",
      R"({"a":1} x)",
      "/* note */ {}",
      "{\"a\":\"\xff\"}",
      "1e999",
      "[1,2",
      "\xEF\xBB{}",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(viaBounded(c), viaLibrary(c));
  }
}

TEST(ParseBounded, RefusesNestingBeyondTheBound) {
  EXPECT_EQ(tooDeepText(), "JSON nests deeper than 16 levels");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays", nestedArrays(kMaxJsonDepth + 1)},
      {"objects", nestedObjects(kMaxJsonDepth + 1)},
      {"deep in a member", R"({"ok":1,"x":)" + nestedArrays(kMaxJsonDepth) + "}"},
      {"deep in a later element", "[1,[2]," + nestedObjects(kMaxJsonDepth) + "]"},
      // Refused where the bound is crossed: the rest is neither read nor needed to be JSON.
      {"never closed", std::string(1 << 20, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseBounded(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), tooDeepText());
  }
}

}  // namespace
}  // namespace vy::core::jsonf
