/*
 * Checks the hashing, hexadecimal and signature helpers against published answers. Vectors are
 * written as hexadecimal and turned into bytes by one small decoder, then passed to the helpers
 * under test. The short cases are built in, while the two large Ed25519 sets are read from files
 * outside the test and skipped when their file cannot be opened. Both of those loops end by
 * comparing how many vectors ran with the number expected, so a file cut short cannot pass
 * unnoticed.
 */
#include "launcher/core/release/crypto.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vy::core {
namespace {

// Takes two digits per byte, so "72" gives the single byte 0x72. An empty text gives no bytes,
// which is how an empty message arrives.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256, MatchesFips180Vectors) {
  struct Case {
    std::string input, hex;
  };
  // The last input is 56 bytes long: with the padding byte and the 8-byte length it needs 65, one
  // more than a block holds, so it covers hashing over two blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hexEncode(sha256(asBytes(c.input))), c.hex);
  }
}

TEST(HexEncode, WritesLowerCaseDigitsForEveryByte) {
  // Picked for the edges: 0x00 and 0x09 must keep their leading zero, 0x09 to 0x0a crosses from
  // digits to letters, and 0x7f to 0x80 sets the top bit.
  const Bytes data = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hexEncode(data), "00090a7f80abff");
  EXPECT_EQ(hexEncode({}), "");
}

// RFC 8032, section 7.1, test 2.
const Bytes kPublic = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const Bytes kMessage = fromHex("72");
const Bytes kSignature = fromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

TEST(Ed25519Verify, RefusesKeysAndSignaturesOfTheWrongSize) {
  // The untouched triple has to verify first, or the refusals below could all come from a bad
  // constant.
  ASSERT_TRUE(ed25519Verify(kPublic, kMessage, kSignature));
  const ByteView pub(kPublic), sig(kSignature);
  EXPECT_FALSE(ed25519Verify(pub.first(31), kMessage, kSignature));
  EXPECT_FALSE(ed25519Verify({}, kMessage, kSignature));
  EXPECT_FALSE(ed25519Verify(kPublic, kMessage, sig.first(63)));
  // 65 bytes whose first 64 are the valid signature: a longer one must be refused, not cut to
  // size.
  Bytes longer = kSignature;
  longer.push_back(0);
  EXPECT_FALSE(ed25519Verify(kPublic, kMessage, longer));
  // Both sizes are right here, so the refusal comes from the verification itself, run over an
  // empty message.
  EXPECT_FALSE(ed25519Verify(kPublic, {}, kSignature));
}

// The SUPERCOP vectors that Debian ships with python3-cryptography-vectors, one per line:
// secret||public : public : message : signature||message :, all hexadecimal.
TEST(Ed25519Verify, AcceptsEverySupercopVectorAndRefusesItTampered) {
  const std::filesystem::path file =
      "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input";
  std::ifstream in(file);
  if (!in) GTEST_SKIP() << file << " is missing; scripts/setup installs python3-cryptography-vectors";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each field ends at a colon, so whatever follows the last colon on the line is not collected.
    for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
      fields.push_back(line.substr(start, colon - start));
    }
    ASSERT_GE(fields.size(), 4u) << line;
    const Bytes pub = fromHex(fields[1]);
    const Bytes msg = fromHex(fields[2]);
    Bytes sig = fromHex(fields[3]);  // the signature followed by the message
    ASSERT_GE(sig.size(), 64u) << line;
    // Verification accepts exactly 64 bytes, so the message copy behind the signature has to go.
    sig.resize(64);
    ++count;
    SCOPED_TRACE("vector " + std::to_string(count));
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));
    // An empty message has no byte to flip, so its signature is altered instead.
    if (msg.empty()) {
      Bytes bad = sig;
      bad[0] ^= 0x01;
      EXPECT_FALSE(ed25519Verify(pub, msg, bad));
    } else {
      Bytes bad = msg;
      // The middle byte exists for every non-empty message: for a length of 1 the index is 0.
      bad[bad.size() / 2] ^= 0x01;
      EXPECT_FALSE(ed25519Verify(pub, bad, sig));
    }
  }
  EXPECT_EQ(count, 1024);
}

// Wycheproof's Ed25519 cases: malleable and non-canonical signatures, small-order keys and
// the like, each with the expected verdict.
TEST(Ed25519Verify, MatchesEveryWycheproofVerdict) {
  const char* shared = std::getenv("VY_SHARED_DIR");
  if (shared == nullptr) GTEST_SKIP() << "VY_SHARED_DIR is not set (ctest sets it); Wycheproof vectors not checked";
  const std::filesystem::path file = std::filesystem::path(shared) / "vectors" / "wycheproof_ed25519_test.json";
  std::ifstream in(file);
  if (!in) GTEST_SKIP() << file << " is absent; Wycheproof vectors not checked";
  const auto doc = nlohmann::json::parse(in);
  int count = 0;
  for (const auto& group : doc.at("testGroups")) {
    const Bytes pub = fromHex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : group.at("tests")) {
      ++count;
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()) + " " + t.at("comment").get<std::string>());
      const bool want = t.at("result").get<std::string>() == "valid";
      // A verdict other than these two stops the test, where the comparison above alone would
      // quietly count it as a refusal.
      ASSERT_TRUE(want || t.at("result").get<std::string>() == "invalid");
      EXPECT_EQ(ed25519Verify(pub, fromHex(t.at("msg").get<std::string>()), fromHex(t.at("sig").get<std::string>())),
                want);
    }
  }
  EXPECT_EQ(count, doc.at("numberOfTests").get<int>());
}

}  // namespace
}  // namespace vy::core
