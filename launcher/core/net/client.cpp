#include "launcher/core/net/client.h"

#include <limits>
#include <span>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/release/key_document.h"

namespace vy::core {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kReleaseLimit = 64 * kMiB;
constexpr std::int64_t kContentLimit = 2 * kMiB;
constexpr auto kDefaultTimeout = std::chrono::seconds(60);

// Bytes read through a limit of size + 1, so that an oversized body shows.
std::int64_t readLimit(std::int64_t size) {
  if (size < 0) return 0;
  if (size == std::numeric_limits<std::int64_t>::max()) return size;
  return size + 1;
}

Transfer transferOf(std::int64_t limit, Writer* out = nullptr) {
  Transfer t;
  t.limit = limit;
  t.out = out;
  return t;
}

// Collects a small body in memory for a caller that may stop it.
class bytesWriter final : public Writer {
 public:
  explicit bytesWriter(std::stop_token stop) : stop_(std::move(stop)) {}
  Status write(std::span<const std::uint8_t> piece) override {
    if (stop_.stop_requested()) return fail(Error("the download was abandoned"));
    body.insert(body.end(), piece.begin(), piece.end());
    return {};
  }
  [[nodiscard]] std::stop_token cancellation() const override { return stop_; }
  Bytes body;

 private:
  std::stop_token stop_;
};

Outcome noResponse(Error why, bool network) {
  Outcome o;
  o.kind = Outcome::Kind::NoResponse;
  o.error = std::move(why);
  o.network = network;
  return o;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClient(std::string_view assetURL, const std::vector<std::string>& mirrorURLs,
                                                  std::string_view channel, const std::vector<Digest>& pins,
                                                  std::chrono::milliseconds timeout, ClientOptions opts) {
  std::vector<std::string_view> texts{assetURL};
  for (const std::string& m : mirrorURLs) texts.push_back(m);
  std::vector<BaseURL> bases;
  for (std::string_view text : texts) {
    auto b = BaseURL::parse(text, !pins.empty());
    if (!b) return fail(b.error());
    bases.push_back(std::move(*b));
  }
  // Pins that are never checked would pass any server: a client that cannot check them
  // refuses to exist.
  if (!pins.empty()) {
    if (Status s = pinsCheckable(opts.tls ? *opts.tls : currentTLSBackend()); !s) return fail(s.error());
  }
  httpSettings settings;
  settings.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
  settings.pins = pins;
  settings.extraCAFile = std::move(opts.extraCAFile);
  settings.caFile = std::move(opts.caFile);
  settings.stallBytes = opts.stallBytes;
  settings.stallWindow = opts.stallWindow;
  settings.control = opts.control;
  return std::unique_ptr<Client>(new Client(std::move(bases), std::string(channel), std::move(settings)));
}

Client::Client(std::vector<BaseURL> bases, std::string channel, httpSettings settings)
    : bases_(std::move(bases)),
      multiplexes_(std::make_unique<std::atomic<bool>[]>(bases_.size())),
      channel_(std::move(channel)),
      control_(settings.control),
      http_(std::make_unique<httpSession>(std::move(settings))) {}

template <class BuildURL>
Client::answer Client::get(const BuildURL& build, Transfer& t) {
  const int n = static_cast<int>(bases_.size());
  const std::int32_t a = active_.load();
  std::optional<Error> first;
  bool noAnswer = true;
  for (int i = 0; i < n; ++i) {
    int index = static_cast<int>((a + i) % n);
    Result<std::string> url = build(bases_[static_cast<size_t>(index)]);
    if (!url) {
      if (!first) first = url.error();
      noAnswer = false;
      continue;
    }
    // Nothing of a failed attempt carries over.
    t.body.clear();
    Outcome o = http_->get(*url, t);
    if (!o.answered()) {
      // A body nobody wants any more, or not now, is no reason to try another base URL.
      if (o.kind == Outcome::Kind::Paused || (t.out != nullptr && t.out->cancellation().stop_requested())) {
        return answer{index, std::move(o)};
      }
      if (!first) first = o.error;
      noAnswer = noAnswer && o.network;
      continue;
    }
    multiplexes_[static_cast<size_t>(index)].store(o.multiplexed);
    if (index != a) {
      std::int32_t expected = a;
      active_.compare_exchange_strong(expected, index);
    }
    return answer{index, std::move(o)};
  }
  return answer{-1, noResponse(*first, noAnswer)};
}

bool Client::multiplexed() const { return multiplexes_[static_cast<size_t>(active_.load())].load(); }

void Client::moveOn(int index) {
  const int n = static_cast<int>(bases_.size());
  if (n <= 1) return;
  std::int32_t expected = index;
  active_.compare_exchange_strong(expected, (index + 1) % n);
}

std::optional<Error> Client::failureOf(const answer& got, const Transfer& t, const bodyRules& rules, bool* bodyCut) {
  const auto withPrefix = [](std::string_view prefix, const Error& e) {
    return prefix.empty() ? e : prefixed(prefix, e);
  };
  const Outcome& o = got.outcome;
  if (!o.answered()) return withPrefix(rules.fetch, *o.error);
  if (o.status == 404 && !rules.notFound.empty()) return Error(rules.notFound);
  if (o.status != 200 && !o.rangeTaken) {
    return rules.fetch.empty() ? errorf("HTTP {}", o.status) : errorf("{}: HTTP {}", rules.fetch, o.status);
  }
  if (o.kind == Outcome::Kind::WriterFailed) return *o.error;
  if (o.kind == Outcome::Kind::BodyBroken) {
    if (t.out == nullptr || !t.out->cancellation().stop_requested()) moveOn(got.index);
    if (bodyCut != nullptr) *bodyCut = true;
    return withPrefix(rules.read, *o.error);
  }
  if (o.count > rules.limit) return Error(rules.tooLarge);
  return std::nullopt;
}

Result<Envelope> Client::FetchRelease() {
  const bodyRules rules{
      "fetch release", "read release",
      fmt::format("no signed release for channel {} \u2014 the server has not published one", quote(channel_)),
      kReleaseLimit, fmt::format("release exceeds {} MiB", kReleaseLimit / kMiB)};
  // A body cut short is tried again from the next base URL, once per base.
  std::optional<Error> failure;
  for (std::size_t attempt = 0; attempt < bases_.size(); ++attempt) {
    Transfer t = transferOf(kReleaseLimit + 1);
    auto got = get([this](const BaseURL& b) { return releaseURL(b, channel_); }, t);
    bool bodyCut = false;
    failure = failureOf(got, t, rules, &bodyCut);
    // Unreachable only when the network failed for every base; a status, a refused
    // certificate or a body the server got wrong is an answer.
    if (failure && got.outcome.network && (!got.outcome.answered() || bodyCut)) {
      failure = wrapAs(ErrUnreachable, failure->text());
    }
    if (bodyCut) continue;
    if (failure) return fail(*failure);
    auto env = decodeEnvelope(asText(t.body));
    if (!env) return fail(prefixed("parse release envelope", env.error()));
    return env;
  }
  return fail(*failure);
}

Result<ContentEnvelope> Client::FetchContent() {
  const bodyRules rules{"fetch launcher content", "read launcher content",
                        fmt::format("no signed launcher content for channel {}", quote(channel_)), kContentLimit,
                        fmt::format("launcher content exceeds {} MiB", kContentLimit / kMiB)};
  Transfer t = transferOf(kContentLimit + 1);
  auto got = get([this](const BaseURL& b) { return contentURL(b, channel_); }, t);
  if (auto failure = failureOf(got, t, rules)) return fail(*failure);
  auto env = decodeContentEnvelope(asText(t.body));
  if (!env) return fail(prefixed("parse launcher content envelope", env.error()));
  return env;
}

Result<Bytes> Client::FetchContentAsset(std::string_view path, std::int64_t size) {
  const bodyRules rules{"fetch launcher asset", "read launcher asset", "", size,
                        fmt::format("launcher asset exceeds {} bytes", size)};
  Transfer t = transferOf(readLimit(size));
  auto got = get([&](const BaseURL& b) { return contentAssetURL(b, channel_, path); }, t);
  if (auto failure = failureOf(got, t, rules)) return fail(*failure);
  return std::move(t.body);
}

Result<std::string> Client::FetchKeys() {
  const bodyRules rules{"fetch key document", "read key document", ErrNoKeyDocument.text(), kKeyDocumentLimit,
                        fmt::format("key document exceeds {} KiB", kKeyDocumentLimit / 1024)};
  Transfer t = transferOf(kKeyDocumentLimit + 1);
  auto got = get([](const BaseURL& b) { return keysURL(b); }, t);
  if (got.outcome.answered() && got.outcome.status == 404) return fail(ErrNoKeyDocument);
  if (auto failure = failureOf(got, t, rules)) {
    // As for the release: nothing answered on any base.
    if (!got.outcome.answered() && got.outcome.network) return fail(wrapAs(ErrUnreachable, failure->text()));
    return fail(*failure);
  }
  return std::string(asText(t.body));
}

Status Client::Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) {
  return fetchFile(path, sha256, size, 0, out);
}

Status Client::FetchFrom(std::string_view path, std::string_view sha256, std::int64_t size, std::int64_t from,
                         Writer& out) {
  if (from <= 0 || from >= size) {
    if (Status s = out.startAt(0); !s) return s;
    from = 0;
  }
  return fetchFile(path, sha256, size, from, out);
}

bool Client::awaitRunning(Writer& out) { return control_ == nullptr || control_->awaitRunning(out.cancellation()); }

Status Client::fetchFile(std::string_view path, std::string_view sha256, std::int64_t size, std::int64_t from,
                         Writer& out) {
  bool revalidate = false;
  if (!sha256.empty()) {
    std::lock_guard lock(distrustMu_);
    if (auto it = distrusted_.find(sha256); it != distrusted_.end()) {
      distrusted_.erase(it);
      revalidate = true;
    }
  }
  // A server that will not give the rest as asked (no such range, or another one) gets one
  // plain request for the whole file, never another Range.
  bool rangeRefused = false;
  for (;;) {
    if (!awaitRunning(out)) {
      if (revalidate) distrust(sha256);
      return fail(Error("the download was abandoned"));
    }
    Transfer t = transferOf(readLimit(size), &out);
    t.from = rangeRefused ? 0 : from;
    t.whole = size;
    t.revalidate = revalidate;
    const answer got = get([&](const BaseURL& b) { return gameFileURL(b, channel_, path, sha256); }, t);
    const Outcome& o = got.outcome;
    if (o.kind == Outcome::Kind::Paused) {
      // What the writer took stands; after the pause the rest is asked for.
      if (o.count > 0) from = (o.rangeTaken ? t.from : 0) + o.count;
      rangeRefused = false;
      continue;
    }
    if (o.answered() && t.from > 0 && (o.status == 416 || (o.status == 206 && !o.rangeTaken))) {
      if (Status s = out.startAt(0); !s) return s;
      rangeRefused = true;
      from = 0;
      continue;
    }
    const std::int64_t rest = o.rangeTaken ? size - t.from : size;
    const bodyRules rules{"", "", "", rest, fmt::format("server sent more than the signed {} bytes", size)};
    if (auto failure = failureOf(got, t, rules)) {
      // More than the signed size is as wrong a body as one with another hash; and a mark that
      // reached no server holds for the next fetch.
      if ((o.answered() && (o.status == 200 || o.rangeTaken) && o.count > rest) || (!o.answered() && t.revalidate)) {
        distrust(sha256);
      }
      return fail(*failure);
    }
    return {};
  }
}

void Client::distrust(std::string_view sha256) {
  if (sha256.empty()) return;
  std::lock_guard lock(distrustMu_);
  distrusted_.emplace(sha256);
}

template <class BuildURL>
Result<Bytes> Client::fetchObject(std::string_view what, std::string_view sha256, std::int64_t maxSize,
                                  std::stop_token stop, const BuildURL& build) {
  const std::string name = fmt::format("{} {}", what, sha256.substr(0, 12));
  const bodyRules rules{"fetch " + name, "read " + name, "", maxSize,
                        fmt::format("{} exceeds {} bytes", name, maxSize)};
  // Through a writer, so that a stop reaches the transfer as it does a game file's.
  bytesWriter out(std::move(stop));
  for (;;) {
    if (!awaitRunning(out)) return fail(Error("the download was abandoned"));
    Transfer t = transferOf(readLimit(maxSize), &out);
    const answer got = get(build, t);
    // A piece cut by a pause is small: it comes again whole.
    if (got.outcome.kind == Outcome::Kind::Paused) {
      out.body.clear();
      continue;
    }
    if (auto failure = failureOf(got, t, rules)) return fail(*failure);
    return std::move(out.body);
  }
}

Result<Bytes> Client::FetchPiece(std::string_view sha256, std::int64_t maxSize, std::stop_token stop) {
  return fetchObject("piece", sha256, maxSize, std::move(stop), [&](const BaseURL& b) { return pieceURL(b, sha256); });
}

Result<Bytes> Client::FetchChunkIndex(std::string_view sha256, std::int64_t size, std::stop_token stop) {
  return fetchObject("piece index", sha256, size, std::move(stop),
                     [&](const BaseURL& b) { return chunkIndexURL(b, sha256); });
}

}  // namespace vy::core
