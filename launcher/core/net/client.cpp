#include "launcher/core/net/client.h"

#include <limits>

#include "launcher/core/errors/quote.h"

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

// A clean transfer for the next base URL: nothing of a failed attempt carries over.
Transfer freshLike(const Transfer& t) { return transferOf(t.limit, t.out); }

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClient(std::string_view assetURL,
                                                  const std::vector<std::string>& mirrorURLs,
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
  httpSettings settings;
  settings.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
  settings.pins = pins;
  settings.extraCAFile = std::move(opts.extraCAFile);
  return std::unique_ptr<Client>(new Client(std::move(bases), std::string(channel), std::move(settings)));
}

Client::Client(std::vector<BaseURL> bases, std::string channel, httpSettings settings)
    : bases_(std::move(bases)),
      channel_(std::move(channel)),
      http_(std::make_unique<httpSession>(std::move(settings))) {}

template <class BuildURL>
Result<Client::answer> Client::get(const BuildURL& build, Transfer& t) {
  const int n = static_cast<int>(bases_.size());
  const std::int32_t a = active_.load();
  std::optional<Error> first;
  for (int i = 0; i < n; ++i) {
    int index = static_cast<int>((a + i) % n);
    Result<std::string> url = build(bases_[static_cast<size_t>(index)]);
    Status s = url ? Status{} : Status(fail(url.error()));
    if (url) {
      t = freshLike(t);
      s = http_->get(*url, t);
    }
    if (!s) {
      if (!first) first = s.error();
      continue;
    }
    if (index != a) {
      std::int32_t expected = a;
      active_.compare_exchange_strong(expected, index);
    }
    return answer{index};
  }
  return fail(*first);
}

void Client::moveOn(int index) {
  const int n = static_cast<int>(bases_.size());
  if (n <= 1) return;
  std::int32_t expected = index;
  active_.compare_exchange_strong(expected, (index + 1) % n);
}

Result<Envelope> Client::FetchRelease() {
  const int n = static_cast<int>(bases_.size());
  std::optional<Error> lastRead;
  for (int attempt = 0; attempt < n; ++attempt) {
    Transfer t = transferOf(kReleaseLimit + 1);
    auto got = get([this](const BaseURL& b) { return releaseURL(b, channel_); }, t);
    if (!got) return fail(prefixed("fetch release", got.error()));
    if (t.status == 404) {
      return fail(errorf("no signed release for channel {} \u2014 the server has not published one",
                         quote(channel_)));
    }
    if (t.status != 200) return fail(errorf("fetch release: HTTP {}", t.status));
    if (t.reader.err()) {
      lastRead = *t.reader.err();
      moveOn(got->index);
      continue;
    }
    if (t.count > kReleaseLimit) return fail(errorf("release exceeds {} MiB", kReleaseLimit / kMiB));
    auto env = decodeEnvelope(asText(t.body));
    if (!env) return fail(prefixed("parse release envelope", env.error()));
    return env;
  }
  return fail(prefixed("read release", *lastRead));
}

Result<ContentEnvelope> Client::FetchContent() {
  Transfer t = transferOf(kContentLimit + 1);
  auto got = get([this](const BaseURL& b) { return contentURL(b, channel_); }, t);
  if (!got) return fail(prefixed("fetch launcher content", got.error()));
  if (t.status == 404) return fail(errorf("no signed launcher content for channel {}", quote(channel_)));
  if (t.status != 200) return fail(errorf("fetch launcher content: HTTP {}", t.status));
  if (t.reader.err()) {
    moveOn(got->index);
    return fail(prefixed("read launcher content", *t.reader.err()));
  }
  if (t.count > kContentLimit) return fail(errorf("launcher content exceeds {} MiB", kContentLimit / kMiB));
  auto env = decodeContentEnvelope(asText(t.body));
  if (!env) return fail(prefixed("parse launcher content envelope", env.error()));
  return env;
}

Result<Bytes> Client::FetchContentAsset(std::string_view path, std::int64_t size) {
  Transfer t = transferOf(readLimit(size));
  auto got = get([&](const BaseURL& b) { return contentAssetURL(b, channel_, path); }, t);
  if (!got) return fail(prefixed("fetch launcher asset", got.error()));
  if (t.status != 200) return fail(errorf("fetch launcher asset: HTTP {}", t.status));
  if (t.reader.err()) {
    moveOn(got->index);
    return fail(prefixed("read launcher asset", *t.reader.err()));
  }
  if (t.count > size) return fail(errorf("launcher asset exceeds {} bytes", size));
  return std::move(t.body);
}

Status Client::Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) {
  Transfer t = transferOf(readLimit(size), &out);
  auto got = get([&](const BaseURL& b) { return gameFileURL(b, channel_, path, sha256); }, t);
  if (!got) return fail(got.error());
  if (t.status != 200) return fail(errorf("HTTP {}", t.status));
  if (t.writeErr) return fail(*t.writeErr);
  if (t.reader.err()) {
    moveOn(got->index);
    return fail(*t.reader.err());
  }
  if (t.count > size) return fail(errorf("server sent more than the signed {} bytes", size));
  return {};
}

}  // namespace vy::core
