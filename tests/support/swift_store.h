// Test-only: the loopback Swift cluster of tests/support/swift_store (a proxy with the S3 API,
// three object servers, three replicas), started in a folder of its own and stopped when the
// object goes. VY_SWIFT_STORE_SCRIPT names the script (set by the test target). Not
// thread-safe: one test program owns one cluster and its rows take turns.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace vy::test {

class SwiftStore {
 public:
  explicit SwiftStore(const TempDir& dir) : dir_(dir), work_(dir / "swift") {
    // The cluster follows this process should it die before its destructor runs.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("SWIFT_OWNER_PID=" + std::to_string(::getpid()));
    const ToolRun r = runProgram(VY_SWIFT_STORE_SCRIPT, {"start", work_, "realm"}, dir_, std::move(env));
    if (r.status != 0) {
      error_ = "swift_store start: " + r.err + r.out;
      return;
    }
    up_ = readEnv();
  }
  ~SwiftStore() { (void)script({"stop", work_}); }
  SwiftStore(const SwiftStore&) = delete;
  SwiftStore& operator=(const SwiftStore&) = delete;

  [[nodiscard]] bool up() const { return up_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // The S3 endpoint, "http://127.0.0.1:PORT".
  [[nodiscard]] std::string endpoint() const { return value("S3_ENDPOINT"); }
  [[nodiscard]] std::string bucket() const { return value("BUCKET"); }
  // The bucket's anonymous read URL, a base URL for launchers.
  [[nodiscard]] std::string publicUrl() const { return value("PUBLIC_URL"); }
  // The environment that gives a tool the store and its keys (without AWS_ENDPOINT_URL when
  // !withEndpoint), on top of this process's PATH.
  [[nodiscard]] std::vector<std::string> toolEnv(bool withEndpoint = true) const {
    std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + value("AWS_ACCESS_KEY_ID"),
                                    "AWS_SECRET_ACCESS_KEY=" + value("AWS_SECRET_ACCESS_KEY"),
                                    "AWS_REGION=" + value("AWS_REGION")};
    if (withEndpoint) env.push_back("AWS_ENDPOINT_URL=" + endpoint());
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }
  [[nodiscard]] std::string secretKey() const { return value("AWS_SECRET_ACCESS_KEY"); }

  // Object server n (1 to 3), and the proxy, stopped and started again.
  [[nodiscard]] bool stopObject(int n) { return script({"stop-object", work_, std::to_string(n)}).status == 0; }
  [[nodiscard]] bool startObject(int n) { return script({"start-object", work_, std::to_string(n)}).status == 0; }
  [[nodiscard]] bool stopProxy() { return script({"stop-proxy", work_}).status == 0; }
  [[nodiscard]] bool startProxy() { return script({"start-proxy", work_}).status == 0; }

 private:
  ToolRun script(std::vector<std::string> args) const {
    return runProgram(VY_SWIFT_STORE_SCRIPT, std::move(args), dir_);
  }
  bool readEnv() {
    std::istringstream in(readFile(work_ + "/env"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      env_[line.substr(0, eq)] = v;
    }
    if (endpoint().empty()) error_ = "swift_store wrote no endpoint";
    return !endpoint().empty();
  }
  [[nodiscard]] std::string value(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? "" : it->second;
  }

  const TempDir& dir_;
  std::string work_;
  std::map<std::string, std::string> env_;
  bool up_ = false;
  std::string error_;
};

}  // namespace vy::test
