// The `content` command through the built tool, with real folders.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/release/envelope.h"
#include "tests/support/keys.h"
#include "tests/support/release_sign_run.h"
#include "tests/support/temp_dir.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

// The digest as an independent program computes it.
std::string sha256sum(const std::string& path) {
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n).substr(0, 64);
}

const std::string kHead =
    "{\"schema\":1,\"channel\":\"launcher-pc\",\"sequence\":7,\"issued\":\"2024-05-01T00:00:00Z\","
    "\"expires\":\"2200-01-01T00:00:00Z\",\"website_url\":\"https://realm.example/\","
    "\"news\":[{\"title\":\"Gates open\",\"body\":\"The north gate is open again.\"}]";

std::string withHero(const std::string& heroFields) { return kHead + ",\"hero\":{" + heroFields + "}}"; }

class ContentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = test::newKey();
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    test::writeFile(dir_ / "assets/img/hero.jpg", heroBytes_);
  }

  ToolRun run(const std::string& doc) {
    test::writeFile(docPath_, doc);
    return runTool(dir_, {"content", "--key", keyPath_, docPath_, dir_ / "assets", outDir_});
  }

  // The written envelope, verified and decoded by the launcher's own code.
  core::Result<core::LauncherContent> published() {
    auto env = core::decodeContentEnvelope(test::readFile(outDir_ + "/v1/launcher-pc/content"));
    if (!env) return core::fail(env.error());
    return core::VerifyContent(*env, test::keyMap({key_}));
  }

  test::TempDir dir_;
  KeyPair key_;
  const std::string keyPath_ = dir_ / "content.key", docPath_ = dir_ / "content.json", outDir_ = dir_ / "out";
  const std::string heroBytes_ = std::string("\xff\xd8\xff\xe0 a hero picture \x00\x01", 21);
};

TEST_F(ContentCommand, FillsInTheHeroAndPublishesItBesideTheEnvelope) {
  const std::string realHash = sha256sum(dir_ / "assets/img/hero.jpg");
  ASSERT_EQ(realHash.size(), 64u);
  struct Case {
    const char* name;
    std::string doc;
    std::string heroPath;  // as signed
    std::string servedAt;  // below out; empty: no asset
  } cases[] = {
      {"size and hash left out", withHero("\"path\":\"img/hero.jpg\""), "img/hero.jpg",
       "files/launcher-pc/img/hero.jpg"},
      {"stale values replaced",
       withHero("\"path\":\"img/hero.jpg\",\"size\":3,\"sha256\":\"" + std::string(64, 'a') + "\""), "img/hero.jpg",
       "files/launcher-pc/img/hero.jpg"},
      {"backslashes", withHero("\"path\":\"img\\\\hero.jpg\""), "img\\hero.jpg", "files/launcher-pc/img/hero.jpg"},
      {"no hero", kHead + "}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(outDir_);
    const ToolRun r = run(c.doc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto content = published();
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(content->Channel, "launcher-pc");
    EXPECT_EQ(content->Sequence, 7u);
    EXPECT_EQ(content->WebsiteURL, "https://realm.example/");
    ASSERT_EQ(content->News.size(), 1u);
    EXPECT_EQ(content->News[0].Title, "Gates open");

    std::map<std::string, std::string> want = {
        {"v1", "folder"},
        {"v1/launcher-pc", "folder"},
        {"v1/launcher-pc/content", test::readFile(outDir_ + "/v1/launcher-pc/content")}};
    std::string printed;
    if (!c.servedAt.empty()) {
      ASSERT_TRUE(content->Hero);
      EXPECT_EQ(content->Hero->Path, c.heroPath);
      EXPECT_EQ(content->Hero->Size, static_cast<std::int64_t>(heroBytes_.size()));
      EXPECT_EQ(content->Hero->SHA256, realHash);
      want.insert({{"files", "folder"},
                   {"files/launcher-pc", "folder"},
                   {"files/launcher-pc/img", "folder"},
                   {c.servedAt, heroBytes_}});
      printed = "wrote " + c.servedAt + " (21 bytes, sha256 " + realHash + ")\n";
      EXPECT_EQ(test::fileMode(outDir_ + "/" + c.servedAt), 0644u);
    } else {
      EXPECT_FALSE(content->Hero);
    }
    // Nothing else, no temporary left behind.
    EXPECT_EQ(test::treeOf(outDir_), want);
    EXPECT_EQ(r.out, printed + "wrote v1/launcher-pc/content (content #7 of channel \"launcher-pc\")\n");
  }
}

TEST_F(ContentCommand, RefusesWhatLaunchersRefuseAndWritesNothing) {
  test::writeFile(dir_ / "secret.jpg", "outside the assets folder");
  test::writeFile(dir_ / "assets/empty.png", "");
  const std::string assets = dir_ / "assets";
  struct Case {
    const char* name;
    std::string doc;
    std::string err;
  } cases[] = {
      {"not JSON", "{",
       "launcher content is malformed: [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
       "error while parsing object key - unexpected end of input; expected string literal"},
      {"schema 2", "{\"schema\":2}", "launcher content is malformed: unsupported schema 2"},
      {"plain http link", withHero("\"path\":\"img/hero.jpg\"").replace(kHead.find("https"), 5, "http"),
       "launcher content is malformed: website_url must be an absolute https URL"},
      {"climbing hero path", withHero("\"path\":\"../secret.jpg\""),
       "launcher content is malformed: unsafe hero path \"../secret.jpg\""},
      {"absolute hero path", withHero("\"path\":\"" + dir_.str() + "/secret.jpg\""),
       "launcher content is malformed: unsafe hero path \"" + dir_.str() + "/secret.jpg\""},
      {"not a picture", withHero("\"path\":\"img/hero.gif\""),
       "launcher content is malformed: hero must be PNG or JPEG"},
      {"missing hero file", withHero("\"path\":\"img/missing.jpg\""),
       "hero \"img/missing.jpg\": open " + assets + "/img/missing.jpg: No such file or directory"},
      {"empty hero file", withHero("\"path\":\"empty.png\""),
       "launcher content is malformed: hero size must be between 1 and 16777216 bytes"},
      {"expired", kHead.substr(0, kHead.find("2200")) + "2024-06-01T00:00:00Z\"}", "launcher content has expired"},
      {"channel with a slash", "{\"schema\":1,\"channel\":\"a/b\",\"sequence\":1,\"issued\":\"2024-05-01T00:00:00Z\"}",
       "content channel \"a/b\" cannot be a folder name on the server"},
      {"channel climbing", "{\"schema\":1,\"channel\":\"..\",\"sequence\":1,\"issued\":\"2024-05-01T00:00:00Z\"}",
       "content channel \"..\" cannot be a folder name on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(c.doc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vy-release-sign: " + c.err + "\n");
    EXPECT_FALSE(std::filesystem::exists(outDir_));
  }
}

TEST_F(ContentCommand, NoEnvelopeWhenTheHeroCannotBeWritten) {
  // A folder that is not empty at the hero's temporary name makes its write fail.
  test::writeFile(outDir_ + "/files/launcher-pc/img/hero.jpg.tmp/keep", "x");
  const ToolRun r = run(withHero("\"path\":\"img/hero.jpg\""));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hero.jpg.tmp"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(outDir_ + "/v1"));
  EXPECT_FALSE(std::filesystem::exists(outDir_ + "/files/launcher-pc/img/hero.jpg"));
}

TEST_F(ContentCommand, UsageAndHelp) {
  const ToolRun help = runTool(dir_, {"content", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vy-release-sign content --key KEY CONTENT.json ASSETS_DIR OUT\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  const std::vector<std::vector<std::string>> bad = {
      {"content"},
      {"content", docPath_, dir_ / "assets", outDir_},
      {"content", "--key", keyPath_, docPath_, dir_ / "assets"},
      {"content", "--key", keyPath_, docPath_, dir_ / "assets", outDir_, "extra"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun r = runTool(dir_, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: vy-release-sign content", 0), 0u) << r.err;
  }
  const ToolRun noKey = runTool(dir_, {"content", "--key", dir_ / "none.key", docPath_, dir_ / "assets", outDir_});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_EQ(noKey.err, "vy-release-sign: open " + (dir_ / "none.key") + ": No such file or directory\n");
}

TEST_F(ContentCommand, TakesTheNextSequenceRefusesALowerOneAndWarnsOfAnotherChannel) {
  const std::string noSequence =
      "{\"schema\":1,\"channel\":\"launcher-pc\",\"issued\":\"2024-05-01T00:00:00Z\","
      "\"news\":[{\"title\":\"Gates open\",\"body\":\"Again.\"}]}";
  struct Case {
    const char* name;
    std::string doc;
    int status;
    std::uint64_t live;  // afterwards
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the first, without a sequence", noSequence, 0, 1, ""},
      {"the next, without a sequence", noSequence, 0, 2, ""},
      {"a sequence above", kHead + "}", 0, 7, ""},
      {"the same sequence", kHead + "}", 1, 7,
       "vy-release-sign: content sequence 7 is not above the live content's 7; leave the sequence out to take the "
       "next one\n"},
      {"a lower sequence",
       withHero("\"path\":\"img/hero.jpg\"").replace(kHead.find("\"sequence\":7"), 12, "\"sequence\":3"), 1, 7,
       "vy-release-sign: content sequence 3 is not above the live content's 7; leave the sequence out to take the "
       "next one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(c.doc);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    auto live = published();
    ASSERT_TRUE(live) << live.error().text();
    EXPECT_EQ(live->Sequence, c.live);
  }
  EXPECT_FALSE(std::filesystem::exists(outDir_ + "/files/launcher-pc/img/hero.jpg"));

  std::string game = noSequence;
  game.replace(game.find("launcher-pc"), 11, "macos-arm64");
  const ToolRun other = run(game);
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err,
            "warning: content channel \"macos-arm64\" is not the launcher's content channel \"launcher-pc\"; "
            "launchers as built will not show it\n");
}

TEST_F(ContentCommand, TheExampleIsADocumentTheToolSigns) {
  const ToolRun example = runTool(dir_, {"content", "--example"});
  ASSERT_EQ(example.status, 0);
  const std::string doc = example.out.substr(example.out.find("{\n"));
  test::writeFile(dir_ / "assets/img/hero.jpg", heroBytes_);
  const ToolRun r = run(doc);
  EXPECT_EQ(r.status, 0) << r.err;
  auto live = published();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->News.size(), 1u);
}

}  // namespace
}  // namespace vy::sign
