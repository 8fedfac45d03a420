#include "launcher/core/release/base64.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vy::core {
namespace {

TEST(Base64, RoundTripsTheRfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    auto decoded = base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(asText(*decoded), c.plain);
  }
}

// Every byte value at every position of a quantum, checked against OpenSSL's encoder.
TEST(Base64, AgreesWithOpenSslOnEveryByteValue) {
  for (std::size_t len = 0; len <= 258; ++len) {
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(255 - i);
    std::string want((len + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), data.data(), static_cast<int>(len));
    want.resize(static_cast<std::size_t>(n));
    SCOPED_TRACE(len);
    ASSERT_EQ(base64Encode(data), want);
    auto back = base64Decode(want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64, RefusesAnythingButPaddedStandardBase64) {
  struct Case {
    std::string text;
    std::size_t at;  // the position the message names
  };
  const Case cases[] = {
      {"Zg", 0},            // padding missing: the short quantum is named by its start
      {"Zm9vYg", 4},        //
      {"Zg=", 3},           // one "=" where two are needed
      {"Zg=x", 2},          // "=" followed by data
      {"Zg===", 4},         // extra padding
      {"Zm8==", 4},         //
      {"Zg==Zg==", 4},      // data after the padding
      {"=Zg=", 0},          // padding in the first places of a quantum
      {"Z===", 1},          //
      {"-_8=", 0},          // URL-safe alphabet
      {"ab-_", 2},          //
      {"Zm9v\n", 4},        // white space, including line breaks
      {"Zm 9v", 2},         //
      {"Zm9v\r\nYg==", 4},  //
      {"Zm9\xff", 3},       // bytes outside ASCII
      // The same deep inside a long text, after many whole quanta.
      {"Zm9vZm9vZm9vZm-vZg==", 14},
      {"Zm9vZm9vZm9v=m9vZg==", 12},
      {"Zm9vZm9vZm9vZg==Zm9v", 16},
      {"Zm9vZm9vZm9vZm9", 12},
      {"Zm9vZm9vZm9vZm9v\n", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

// The unused bits below the padding need not be zero: they are dropped.
TEST(Base64, AcceptsNonZeroTrailingBits) {
  auto one = base64Decode("Zh==");
  ASSERT_TRUE(one);
  EXPECT_EQ(asText(*one), "f");
  auto two = base64Decode("Zm9=");
  ASSERT_TRUE(two);
  EXPECT_EQ(asText(*two), "fo");
}

}  // namespace
}  // namespace vy::core
