/*
 * Checks the URLs built for the server layout and which base URLs a client accepts, without
 * sending a request. The first two tests go through BaseURL::parse and the layout functions
 * directly. The last one goes through Client::NewClient, which parses the primary and then the
 * mirrors, so it also covers their order and the effect of pins.
 */
#include "launcher/core/net/base_url.h"

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"

namespace vy::core {
namespace {

// Only copied into the query here; no file is hashed.
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(BaseURL, RequestURLsFollowTheServerLayout) {
  // Selects which of the four layout functions a row calls.
  enum What { Release, Content, Asset, File };
  struct Case {
    const char* name;
    const char* base;
    What what;
    // Read only by Asset and File rows, and hash only by File rows; the others leave them empty.
    std::string path;
    std::string hash;
    std::string want;
  };
  // Rows differ mainly in the fate of the base's query: Release, Content and Asset keep
  // "?token=x", while File replaces it with the hash or, when the hash is empty, drops it.
  const Case cases[] = {
      {"release", "http://127.0.0.1:8080", Release, "", "", "http://127.0.0.1:8080/v1/linux-x86_64/release"},
      {"content", "https://127.0.0.1", Content, "", "", "https://127.0.0.1/v1/linux-x86_64/content"},
      {"sub-folder base keeps its prefix", "https://127.0.0.1/cdn/brimwal/", Release, "", "",
       "https://127.0.0.1/cdn/brimwal/v1/linux-x86_64/release"},
      {"base query kept for envelopes", "https://127.0.0.1/?token=x", Release, "", "",
       "https://127.0.0.1/v1/linux-x86_64/release?token=x"},
      {"base query kept for assets", "https://127.0.0.1/?token=x", Asset, "news/hero.png", "",
       "https://127.0.0.1/files/linux-x86_64/news/hero.png?token=x"},
      {"game file", "https://127.0.0.1", File, "a/b.bin", kHash,
       "https://127.0.0.1/files/linux-x86_64/a/b.bin?sha256=" + kHash},
      {"hash replaces base query", "https://127.0.0.1/?token=x", File, "a/b.bin", kHash,
       "https://127.0.0.1/files/linux-x86_64/a/b.bin?sha256=" + kHash},
      {"empty hash gives no query", "https://127.0.0.1/?token=x", File, "a/b.bin", "",
       "https://127.0.0.1/files/linux-x86_64/a/b.bin"},
      {"backslashes separate segments", "https://127.0.0.1", File, "data\\maps\\z1.map", "",
       "https://127.0.0.1/files/linux-x86_64/data/maps/z1.map"},
      {"dot segments cleaned", "https://127.0.0.1/cdn", File, "a/./b/../c.bin", "",
       "https://127.0.0.1/cdn/files/linux-x86_64/a/c.bin"},
      {"unusual characters encoded", "https://127.0.0.1", File, "my dir/file#1?.bin", "",
       "https://127.0.0.1/files/linux-x86_64/my%20dir/file%231%3F.bin"},
      {"UTF-8 names encoded", "https://127.0.0.1", Asset, "Zauber\xC3\xBC.txt", "",
       "https://127.0.0.1/files/linux-x86_64/Zauber%C3%BC.txt"},
      {"fragment dropped", "https://127.0.0.1/#top", Release, "", "", "https://127.0.0.1/v1/linux-x86_64/release"},
      {"escapes in the base written in upper case", "https://127.0.0.1/a%2fb/?q=%c3%bc", Release, "", "",
       "https://127.0.0.1/a%2Fb/v1/linux-x86_64/release?q=%C3%BC"},
      {"a percent sign that starts no escape kept as written", "https://127.0.0.1/%7rx%/?q=%zz%a", Release, "", "",
       "https://127.0.0.1/%7rx%/v1/linux-x86_64/release?q=%zz%a"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto base = BaseURL::parse(c.base, false);
    ASSERT_TRUE(base) << base.error().text();
    // The lambda lets got be initialised straight from the chosen call.
    Result<std::string> got = [&] {
      switch (c.what) {
        case Release:
          return releaseURL(*base, "linux-x86_64");
        case Content:
          return contentURL(*base, "linux-x86_64");
        case Asset:
          return contentAssetURL(*base, "linux-x86_64", c.path);
        case File:
          return gameFileURL(*base, "linux-x86_64", c.path, c.hash);
      }
      // Not reached by the four enumerators; it gives the lambda a return value on the path after
      // the switch.
      return Result<std::string>(std::string());
    }();
    // Has to stop the test here, as the next line reads the value.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BaseURL, BackslashAndSlashPathsGiveTheSameURL) {
  auto base = BaseURL::parse("http://127.0.0.1:1/x", false);
  ASSERT_TRUE(base);
  // Both spellings must become /x/files/c/a/b/c.dat with the same query, so one file has one URL
  // whichever separator its path was written with.
  EXPECT_EQ(*gameFileURL(*base, "c", "a\\b\\c.dat", kHash), *gameFileURL(*base, "c", "a/b/c.dat", kHash));
}

TEST(NewClient, RefusesBadBaseURLs) {
  // Its content plays no part: parse() is only told whether the pin list is empty.
  const Digest pin{};
  struct Case {
    const char* name;
    // Becomes index 0 in the client; the mirrors follow in their given order.
    std::string asset;
    std::vector<std::string> mirrors;
    bool pinned;
    std::string want;  // empty: accepted
  };
  // The pinned rows show that every base is checked, not just the primary: an https primary with
  // an http mirror is refused. "HTTPS" with a pin is accepted because the scheme is lower-cased
  // before the comparison. In the gopher row the mirror is unacceptable too, so the expected text
  // proves that the primary's error comes first.
  const Case cases[] = {
      {"plain http without pins", "http://127.0.0.1:1", {"http://127.0.0.1:2"}, false, ""},
      {"scheme lower-cased", "HTTPS://127.0.0.1:1", {}, true, ""},
      {"other scheme", "ftp://127.0.0.1/", {}, false, R"(asset URL must be http or https, got "ftp")"},
      {"empty text", "", {}, false, R"(asset URL must be http or https, got "")"},
      {"empty mirror", "https://127.0.0.1", {""}, false, R"(asset URL must be http or https, got "")"},
      {"no scheme", "127.0.0.1/files", {}, false, R"(asset URL must be http or https, got "")"},
      {"unparsable", "http://[::1", {}, false, R"(bad asset URL: parse "http://[::1": Bad IPv6 address)"},
      {"http mirror with pins",
       "https://127.0.0.1",
       {"http://127.0.0.1:8080/cdn"},
       true,
       "pinning was requested but the asset URL http://127.0.0.1:8080/cdn is plain http"},
      {"http primary with pins",
       "http://127.0.0.1",
       {},
       true,
       "pinning was requested but the asset URL http://127.0.0.1 is plain http"},
      {"first failure ends construction",
       "gopher://127.0.0.1",
       {"http://127.0.0.1"},
       true,
       R"(asset URL must be http or https, got "gopher")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Digest> pins;
    // The list stays empty for unpinned rows, which is what makes plain http acceptable there.
    if (c.pinned) pins.push_back(pin);
    auto client = Client::NewClient(c.asset, c.mirrors, "linux-x86_64", pins, std::chrono::seconds(5));
    if (c.want.empty()) {
      ASSERT_TRUE(client) << client.error().text();
      // A new client starts at the primary, whatever mirrors it was given.
      EXPECT_EQ((*client)->activeIndex(), 0);
    } else {
      ASSERT_FALSE(client);
      // The whole text is compared, because NewClient passes the parse error on without a prefix.
      EXPECT_EQ(client.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace vy::core
