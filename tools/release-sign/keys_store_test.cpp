// `keys draft` of a realm published into a bucket, the store named on the command line.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_s3.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace vy::sign {
namespace {

TEST(KeysOnAStore, DraftTakesTheStoreFromEndpointAndRefusesItForAFolder) {
  test::TempDir dir;
  test::FakeS3 store;
  // The credentials only: the endpoint comes from the option.
  std::vector<std::string> env;
  for (const std::string& e : store.toolEnv()) {
    if (!e.starts_with("AWS_ENDPOINT_URL=")) env.push_back(e);
  }
  struct Case {
    const char* name;
    std::string out;
    int status;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"bucket", "s3://realm/live", 0, ""},
      {"folder", dir / "out", 2, "--endpoint goes with an s3:// OUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draft = dir / (std::string(c.name) + ".json");
    const test::ToolRun r = test::runProgram(
        VY_RELEASE_SIGN_EXE, {"keys", "draft", c.out, "--endpoint", store.endpoint(), "-o", draft}, dir, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(nlohmann::json::parse(test::readFile(draft)).at("sequence"), 1) << r.out;
    }
  }
}

}  // namespace
}  // namespace vy::sign
