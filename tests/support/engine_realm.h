// A loopback realm for engine tests: a signing key, a release server and a game folder.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/engine/engine.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/fake_environment.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::core::enginetest {

inline constexpr const char* kChannel = "linux-test";

inline std::string hashOf(std::string_view bytes) { return hexEncode(sha256(asBytes(bytes))); }

struct Realm {
  sign::KeyPair releaseKey = test::newKey();
  sign::KeyPair contentKey = test::newKey();
  test::HttpServer server;
  test::TempDir root;
  // The engine's clock: 2026-12-21 12:00 UTC unless a test moves it.
  test::FakeEnvironment env{std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours{12}};

  // A release of the given files (path -> bytes), launching the first.
  nlohmann::json release(std::uint64_t sequence, const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json r = {{"channel", kChannel}, {"sequence", sequence}, {"issued", "2026-12-01T00:00:00Z"}};
    r["files"] = nlohmann::json::array();
    for (const auto& [path, bytes] : files) {
      r["files"].push_back({{"path", path}, {"size", bytes.size()}, {"sha256", hashOf(bytes)}});
    }
    r["launch"] = {{"exe", files.empty() ? "game" : files.front().first}};
    return r;
  }

  void publish(const nlohmann::json& release) {
    server.serve(std::string("/v1/") + kChannel + "/release",
                 test::ok(test::signEnvelopeJson(releaseKey, release.dump())));
  }

  // Where the server answers for a game file of the release.
  static std::string filePathOf(std::string_view releasePath) {
    return std::string("/files/") + kChannel + "/" + cleanRel(releasePath);
  }
  void serveFile(std::string_view releasePath, test::Reply reply) { server.serve(filePathOf(releasePath), reply); }

  // Publishes a release of the files and serves each of them; edit may change the release
  // (flags, min_launcher) before it is signed.
  nlohmann::json offer(std::uint64_t sequence, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json r = release(sequence, files);
    if (edit) edit(r);
    for (const auto& [path, bytes] : files) serveFile(path, test::ok(bytes));
    publish(r);
    return r;
  }

  // The game-file requests the server saw, as their paths below the channel.
  std::vector<std::string> fileRequests() const {
    const std::string prefix = std::string("/files/") + kChannel + "/";
    std::vector<std::string> out;
    for (const test::SeenRequest& r : server.requests()) {
      if (r.Path.starts_with(prefix)) out.push_back(r.Path.substr(prefix.size()));
    }
    return out;
  }

  // Makes the game folder the install of this realm.
  void mark() const {
    if (Status s = MarkInstall(root.str(), config().Product, kChannel); !s) throw std::runtime_error(s.error().text());
  }

  Config config() const {
    Config c;
    c.InstallRoot = root.str();
    c.Product = "BrimwalVy";
    c.AssetURL = server.url();
    c.Channel = kChannel;
    c.ContentChannel = "launcher-pc";
    return c;
  }

  std::unique_ptr<Engine> engine(bool withContentKey = true) {
    EngineOptions options;
    options.Env = &env;
    auto e = Engine::NewEngine(
        test::trustWith({releaseKey}, withContentKey ? std::vector{contentKey} : std::vector<sign::KeyPair>{}),
        config(), std::move(options));
    if (!e) throw std::runtime_error(e.error().text());
    return std::move(*e);
  }
};

// Records what the engine reports: by kind, and every call in order as one line of text
// ("Stage checking", "Message ...", "Plan", "File 1/3 data/a.bin", "Bytes 10/30"); the
// received-bytes reports on their own ("10/30"). The hooks run on the reporting thread after a
// call is recorded, for tests that act at that moment.
struct RecordingProgress final : Progress {
  std::mutex mu;
  std::vector<std::string> stages, messages, calls;
  int plans = 0;
  std::function<void(int index)> onFile;
  std::function<void()> onPlan;

  void Bytes(std::int64_t done, std::int64_t total) override {
    std::lock_guard l(mu);
    calls.push_back("Bytes " + std::to_string(done) + "/" + std::to_string(total));
  }
  void File(int index, int total, const ::vy::core::File& file) override {
    {
      std::lock_guard l(mu);
      calls.push_back("File " + std::to_string(index) + "/" + std::to_string(total) + " " + file.Path);
    }
    if (onFile) onFile(index);
  }
  void Message(std::string_view text) override {
    std::lock_guard l(mu);
    messages.emplace_back(text);
    calls.push_back("Message " + std::string(text));
  }
  void Plan(const ::vy::core::Plan&) override {
    {
      std::lock_guard l(mu);
      ++plans;
      calls.emplace_back("Plan");
    }
    if (onPlan) onPlan();
  }
  void Stage(::vy::core::Stage stage) override {
    const std::string_view name = stageName(stage);
    std::lock_guard l(mu);
    stages.emplace_back(name);
    calls.push_back("Stage " + std::string(name));
  }
  // Kept apart from calls: how often they come depends on the transfer's pace.
  void Received(std::int64_t done, std::int64_t total) override {
    std::lock_guard l(mu);
    received.push_back(std::to_string(done) + "/" + std::to_string(total));
  }
  std::vector<std::string> received;
};

}  // namespace vy::core::enginetest
