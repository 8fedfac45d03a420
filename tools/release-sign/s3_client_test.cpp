// The pieces of the object-store client that need no store: s3:// addresses, the configuration
// from the environment, key escaping and the XML of the store's answers.
#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/saved_env.h"
#include "tools/release-sign/nginx_config.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/s3_xml.h"

namespace vy::sign {
namespace {

TEST(S3Url, BucketAndPrefixOrWhyNot) {
  struct Case {
    const char* text;
    const char* bucket;  // nullptr: refused
    const char* prefix;
  };
  const Case cases[] = {
      {"s3://realm-assets/live", "realm-assets", "live/"},
      {"s3://realm-assets/live/", "realm-assets", "live/"},
      {"s3://realm-assets", "realm-assets", ""},
      {"s3://realm-assets/", "realm-assets", ""},
      {"s3://realm.assets/a/b", "realm.assets", "a/b/"},
      {"s3://Realm/x", nullptr, nullptr},       // upper case is no bucket name
      {"s3://ab/x", nullptr, nullptr},          // too short
      {"s3://realm/a//b", nullptr, nullptr},    // an empty segment
      {"s3://realm/a/../b", nullptr, nullptr},  // a climbing segment
      {"s3://realm/./b", nullptr, nullptr},     // a dot segment
      {"s3://realm_x/b", nullptr, nullptr},     // an underscore
      {"http://realm/b", nullptr, nullptr},     // not s3
      {"s3://", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto loc = parseS3Url(c.text);
    if (c.bucket == nullptr) {
      EXPECT_FALSE(loc);
      continue;
    }
    ASSERT_TRUE(loc) << loc.error().text();
    EXPECT_EQ(loc->bucket, c.bucket);
    EXPECT_EQ(loc->prefix, c.prefix);
  }
}

TEST(S3Config, FromTheUsualVariablesAndTheOptionFirst) {
  test::SavedEnv saved{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_DEFAULT_REGION",
                       "AWS_ENDPOINT_URL"};
  saved.clear();
  ::setenv("AWS_ACCESS_KEY_ID", "id", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1/", 1);
  auto c = s3ConfigFromEnvironment(nullptr);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(c->region, "us-east-1");
  EXPECT_EQ(c->accessKey, "id");
  EXPECT_EQ(c->secretKey, "secret");

  ::setenv("AWS_DEFAULT_REGION", "eu-north-1", 1);
  EXPECT_EQ(s3ConfigFromEnvironment(nullptr)->region, "eu-north-1");
  ::setenv("AWS_REGION", "ap-south-2", 1);
  EXPECT_EQ(s3ConfigFromEnvironment(nullptr)->region, "ap-south-2");
  const std::string option = "https://store.test";
  EXPECT_EQ(s3ConfigFromEnvironment(&option)->endpoint, "https://store.test");

  const std::string ftp = "ftp://store.test";
  EXPECT_EQ(s3ConfigFromEnvironment(&ftp).error().text(),
            "object-store endpoint \"ftp://store.test\" must be an http or https URL");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(s3ConfigFromEnvironment(nullptr).error().text(),
            "no object-store credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(s3ConfigFromEnvironment(nullptr).error().text(),
            "no object-store endpoint: give --endpoint URL or set AWS_ENDPOINT_URL");
}

TEST(S3Escape, OnlyUnreservedCharactersStay) {
  EXPECT_EQ(s3Escape("a/b c+d%e~f_g.h-i", true), "a/b%20c%2Bd%25e~f_g.h-i");
  EXPECT_EQ(s3Escape("a/b", false), "a%2Fb");
  EXPECT_EQ(s3Escape("\xc3\xa9", true), "%C3%A9");
}

TEST(S3Xml, ValuesBlocksAndEntities) {
  const std::string listing =
      "<?xml version='1.0' encoding='UTF-8'?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>realm</Name><KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok&amp;en</NextContinuationToken>"
      "<Contents><Key>a &lt;b&gt; &#233;&#x4e2d;.bin</Key><Size>12</Size></Contents>"
      "<ContentsExtra><Key>not this</Key></ContentsExtra>"
      "<Contents><Key>c&apos;&quot;d</Key><Size>0</Size></Contents></ListBucketResult>";
  EXPECT_EQ(xmlValue(listing, "IsTruncated"), "true");
  EXPECT_EQ(xmlValue(listing, "NextContinuationToken"), "tok&en");
  EXPECT_EQ(xmlValue(listing, "Missing"), "");
  const auto blocks = xmlBlocks(listing, "Contents");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(xmlValue(blocks[0], "Key"), "a <b> \xc3\xa9\xe4\xb8\xad.bin");
  EXPECT_EQ(xmlValue(blocks[0], "Size"), "12");
  EXPECT_EQ(xmlValue(blocks[1], "Key"), "c'\"d");

  // Unknown or malformed references stay as written rather than turning into something else.
  EXPECT_EQ(xmlUnescape("&bogus; &#xZZ; &#1114112; &#xD800; & alone"), "&bogus; &#xZZ; &#1114112; &#xD800; & alone");
  EXPECT_EQ(xmlUnescape(xmlEscape("<&>\"'")), "<&>\"'");
  const std::string error =
      "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
      "</Error>";
  EXPECT_EQ(xmlValue(error, "Code"), "NoSuchBucket");
}

TEST(NginxCachingFront, RefusesWhatNginxWouldReadAsMoreThanOneValue) {
  struct Case {
    const char* upstream;
    const char* listen;
    const char* cache;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/AUTH_realm/realm/live", "127.0.0.1:80", "/var/cache/vy", true},
      {"https://objects.example.net/realm", "80", "/c", true},
      {"ftp://objects.example.net/realm", "80", "/c", false},
      {"http://a/b?x=1", "80", "/c", false},
      {"http://a/$host", "80", "/c", false},
      {"http://a/b;", "80", "/c", false},
      {"http://a/b c", "80", "/c", false},
      {"http://a/b", "80 default_server", "/c", false},
      {"http://a/b", "80", "relative/cache", false},
      {"http://a/b", "80", "/c}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upstream) + " " + c.listen + " " + c.cache);
    auto block = nginxCachingFront(c.upstream, c.listen, c.cache);
    EXPECT_EQ(static_cast<bool>(block), c.ok);
  }
  // A trailing slash of the upstream does not double up in the proxied paths.
  auto block = nginxCachingFront("http://a:1/tree/", "80", "/c");
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("proxy_pass http://a:1/tree/objects/;"), std::string::npos) << *block;
  EXPECT_EQ(block->find("tree//"), std::string::npos) << *block;
}

// A store that fails for a moment is asked again; one that says it cannot do what was asked
// (Swift's 501 to a conditional PUT) is not, or every such request would wait out the pauses.
TEST(S3Client, AsksAgainAfterAPassingFailureButNotAfterNotImplemented) {
  struct Case {
    int status;
    std::size_t asked;
  };
  for (const Case c : {Case{503, 4}, Case{501, 1}}) {
    SCOPED_TRACE(c.status);
    test::HttpServer store;
    store.serve("/realm/doc", test::status(c.status));
    const S3Client client(S3Config{store.url(), "us-east-1", "id", "secret"}, "realm");
    const auto got = client.get("doc", 1024);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("HTTP " + std::to_string(c.status)), std::string::npos) << got.error().text();
    EXPECT_EQ(store.count("/realm/doc"), c.asked);
  }
}

}  // namespace
}  // namespace vy::sign
