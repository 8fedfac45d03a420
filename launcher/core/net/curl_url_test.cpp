#include "launcher/core/net/curl_url.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(CurlURL, OriginsOfHttpsURLs) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Assets.Example:8443/v1/x", "https://assets.example:8443"},
      {"HTTPS://assets.example/files", "https://assets.example:443"},
      {"https://[::1]:9/a", "https://[::1]:9"},
      {"https://user:pw@h.example/a", "https://h.example:443"},
      {"http://assets.example/a", ""},
      {"https:/", ""},
      {"ftp://assets.example/a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(httpsOrigin(c.url), c.origin);
  }
}

TEST(CurlURL, HostsAsTheTLSCheckNeedsThem) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://assets.example:8443/a", "assets.example"},
      {"https://[::1]:8443/a", "::1"},
      {"https://127.0.0.1/a", "127.0.0.1"},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostOf(c.url), c.host);
  }
  EXPECT_EQ(hostOf(nullptr), "");
}

TEST(CurlURL, PartsAndIndependentCopies) {
  curlURL u;
  ASSERT_TRUE(u.valid());
  ASSERT_EQ(u.set(CURLUPART_URL, "https://h.example/base/?q=1#f"), CURLUE_OK);
  curlURL copy = u.copy();
  ASSERT_TRUE(copy.valid());
  ASSERT_EQ(copy.set(CURLUPART_PATH, "/other"), CURLUE_OK);
  ASSERT_EQ(copy.set(CURLUPART_QUERY, nullptr), CURLUE_OK);
  EXPECT_EQ(u.text(CURLUPART_URL), "https://h.example/base/?q=1#f");
  EXPECT_EQ(copy.text(CURLUPART_URL), "https://h.example/other#f");
  // A part the URL lacks says so, and reads as empty text.
  EXPECT_EQ(copy.get(CURLUPART_QUERY).rc, CURLUE_NO_QUERY);
  EXPECT_EQ(copy.text(CURLUPART_QUERY), "");
  EXPECT_EQ(u.get(CURLUPART_QUERY).text, "q=1");
  curlURL bad;
  EXPECT_NE(bad.set(CURLUPART_URL, "no scheme here"), CURLUE_OK);
}

}  // namespace
}  // namespace vy::core
