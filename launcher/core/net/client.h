// The asset client: fetches the signed envelopes, content assets and game files of one
// channel from the asset server and its mirrors, with fail-over, size limits and optional
// key pinning. One client may be used from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/net/base_url.h"
#include "launcher/core/net/http_session.h"
#include "launcher/core/net/tls_backend.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/source/asset_source.h"

namespace vy::core {

struct ClientOptions {
  // A PEM file of certificate authorities trusted besides the system's; set only by tests.
  std::string extraCAFile;
  // A PEM file of certificate authorities trusted instead of the system's store: a launcher in
  // a macOS bundle ships its own, as players' Macs have no OpenSSL CA file.
  std::string caFile;
  // A response body that brings fewer than stallBytes in any stallWindow is given up as a
  // broken transfer, so that a trickling server costs a window, not the whole deadline.
  std::int64_t stallBytes = 1024;
  std::chrono::milliseconds stallWindow{15000};
  // The player's bandwidth limit and pause over game files and pieces, shared with the other
  // clients of the process; none: neither.
  std::shared_ptr<downloadControl> control;
  // What libcurl's TLS side is taken to be for the pin check's sake; unset: what it is. Set
  // only by tests, which stand in another library this way.
  std::optional<tlsBackend> tls;
};

class Client final : public assetSource {
 public:
  // timeout bounds each request from connecting until its body is read; zero means 60 s.
  [[nodiscard]] static Result<std::unique_ptr<Client>> NewClient(
      std::string_view assetURL, const std::vector<std::string>& mirrorURLs, std::string_view channel,
      const std::vector<Digest>& pins, std::chrono::milliseconds timeout, ClientOptions opts = {});

  // The release envelope of the channel, decoded but not verified.
  [[nodiscard]] Result<Envelope> FetchRelease() override;
  // The launcher-content envelope of the channel, decoded but not verified.
  [[nodiscard]] Result<ContentEnvelope> FetchContent() override;
  // A whole content asset, at most size bytes; its hash is the caller's to check.
  [[nodiscard]] Result<Bytes> FetchContentAsset(std::string_view path, std::int64_t size) override;
  // The realm's key document, one for every channel, refused above its limit before parsing.
  [[nodiscard]] Result<std::string> FetchKeys() override;
  // Streams a game file into out; size and hash are the caller's to check. out is called on
  // the calling thread (one piece at a time, in order) while the client's transfer thread
  // receives the next pieces, so that writing and hashing overlap the download.
  [[nodiscard]] Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override;
  // The rest of a game file from byte from, asked for with a Range; a server that sends the
  // whole file instead is followed, one that answers with another part or none is asked
  // once more for the whole file.
  [[nodiscard]] Status FetchFrom(std::string_view path, std::string_view sha256, std::int64_t size, std::int64_t from,
                                 Writer& out) override;
  // Whether the base URL that the next request starts at last answered over HTTP/2.
  [[nodiscard]] bool multiplexed() const override;
  // The next Fetch of this hash, and only that one, asks caches for the origin's copy.
  void distrust(std::string_view sha256) override;

  // A delta piece or index object into memory, at most maxSize bytes (a larger body is
  // refused); the hash is the caller's to check. Fail-over, the stall watch and the timeout
  // are those of game files, and a stop ends the transfer at once.
  [[nodiscard]] Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize,
                                         std::stop_token stop = {}) override;
  [[nodiscard]] Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size,
                                              std::stop_token stop = {}) override;

  // The index of the base URL tried first by the next request.
  [[nodiscard]] std::int32_t activeIndex() const { return active_.load(); }
  // Connections opened so far, over all base URLs.
  [[nodiscard]] std::int64_t connectionsOpened() const { return http_->connectionsOpened(); }

 private:
  // What came of a GET with fail-over, and the base that answered (-1: none).
  struct answer {
    int index = -1;
    Outcome outcome;
  };
  Client(std::vector<BaseURL> bases, std::string channel, httpSettings settings);

  // One GET with fail-over over the base URLs, starting at the active one. Without an answer
  // from any base the outcome is the first base's error, network when every base failed so.
  template <class BuildURL>
  [[nodiscard]] answer get(const BuildURL& build, Transfer& t);
  // One delta object (what names it in texts, its URL builder) into memory.
  template <class BuildURL>
  [[nodiscard]] Result<Bytes> fetchObject(std::string_view what, std::string_view sha256, std::int64_t maxSize,
                                          std::stop_token stop, const BuildURL& build);
  // Moves the next request's start past a base whose body read failed.
  void moveOn(int index);
  // A game file from byte from on (0: whole), resumed after a pause where the writer is.
  [[nodiscard]] Status fetchFile(std::string_view path, std::string_view sha256, std::int64_t size, std::int64_t from,
                                 Writer& out);
  // Waits while the downloads are paused; false when out's stop came first.
  [[nodiscard]] bool awaitRunning(Writer& out);

  // The texts and limit of one kind of download.
  struct bodyRules {
    std::string fetch;     // prefix of request failures and statuses; empty: none
    std::string read;      // prefix of a body cut short; empty: none
    std::string notFound;  // the text for a 404; empty: a status like the others
    std::int64_t limit;
    std::string tooLarge;
  };
  // What failed in a finished GET, checked in the order every download shares: the request,
  // the status, the writer, the body read (which also moves on from that base and sets
  // *bodyCut), the limit. Nothing when the body is complete.
  [[nodiscard]] std::optional<Error> failureOf(const answer& got, const Transfer& t, const bodyRules& rules,
                                               bool* bodyCut = nullptr);

  std::vector<BaseURL> bases_;
  std::atomic<std::int32_t> active_{0};
  std::unique_ptr<std::atomic<bool>[]> multiplexes_;  // per base: its last answer came over HTTP/2
  std::string channel_;
  std::shared_ptr<downloadControl> control_;
  std::unique_ptr<httpSession> http_;
  std::mutex distrustMu_;
  std::set<std::string, std::less<>> distrusted_;
};

}  // namespace vy::core
