// A scripted asset source: replies given as data, for tests where a real server adds nothing.
// Calls are counted; safe to use from several threads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "launcher/core/errors/error.h"
#include "launcher/core/source/asset_source.h"

namespace vy::test {

class ScriptedSource final : public core::assetSource {
 public:
  core::Result<core::Envelope> release = std::unexpected(core::Error("no release scripted"));
  core::Result<core::ContentEnvelope> content = std::unexpected(core::Error("no content scripted"));
  std::map<std::string, std::string> files;  // path -> bytes, for assets and game files alike
  std::atomic<int> releaseCalls{0}, contentCalls{0}, fileCalls{0};

  core::Result<core::Envelope> FetchRelease() override {
    ++releaseCalls;
    return release;
  }
  core::Result<core::ContentEnvelope> FetchContent() override {
    ++contentCalls;
    return content;
  }
  core::Result<core::Bytes> FetchContentAsset(std::string_view path, std::int64_t /*size*/) override {
    ++fileCalls;
    const auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(core::Error("no such asset scripted"));
    return core::Bytes(it->second.begin(), it->second.end());
  }
  core::Status Fetch(std::string_view path, std::string_view /*sha256*/, std::int64_t /*size*/,
                     core::Writer& out) override {
    ++fileCalls;
    const auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(core::Error("no such file scripted"));
    return out.write(core::asBytes(it->second));
  }
};

}  // namespace vy::test
