// A loopback realm for engine tests: a signing key, a release server and a game folder.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/engine/engine.h"
#include "launcher/core/release/crypto.h"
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

// Records what the engine reports.
struct RecordingProgress final : Progress {
  std::mutex mu;
  std::vector<std::string> stages, messages;
  int plans = 0;
  void Bytes(std::int64_t, std::int64_t) override {}
  void File(int, int, const ::vy::core::File&) override {}
  void Message(std::string_view text) override {
    std::lock_guard l(mu);
    messages.emplace_back(text);
  }
  void Plan(const ::vy::core::Plan&) override {
    std::lock_guard l(mu);
    ++plans;
  }
  void Stage(std::string_view name) override {
    std::lock_guard l(mu);
    stages.emplace_back(name);
  }
};

}  // namespace vy::core::enginetest
