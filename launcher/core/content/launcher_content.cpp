#include "launcher/core/content/launcher_content.h"

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/net/url.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_fields.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"

namespace vy::core {
namespace {

using jsonf::json;

void readNews(const json& v, ContentNews& n) {
  if (v.is_null()) return;
  jsonf::requireObject(v);
  jsonf::readText(v, "label", n.Label);
  jsonf::readText(v, "title", n.Title);
  jsonf::readText(v, "body", n.Body);
  jsonf::readText(v, "url", n.URL);
}

void readContent(const json& doc, LauncherContent& c) {
  jsonf::readSigned(doc, "schema", c.Schema);
  jsonf::readText(doc, "channel", c.Channel);
  jsonf::readUnsigned(doc, "sequence", c.Sequence);
  jsonf::readTime(doc, "issued", c.Issued);
  jsonf::readTime(doc, "expires", c.Expires);
  jsonf::readText(doc, "website_url", c.WebsiteURL);
  jsonf::readText(doc, "community_url", c.CommunityURL);
  jsonf::readText(doc, "rankings_url", c.RankingsURL);
  jsonf::readArray(doc, "news", [&](const json& v) { readNews(v, c.News.emplace_back()); });
  if (const json* h = jsonf::field(doc, "hero")) {
    jsonf::requireObject(*h);
    ContentAsset a;
    jsonf::readText(*h, "path", a.Path);
    jsonf::readSigned(*h, "size", a.Size);
    jsonf::readText(*h, "sha256", a.SHA256);
    c.Hero = std::move(a);
  }
}

// Empty after trimming Unicode white space at both ends; invalid UTF-8 counts as text.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Error malformed(std::string_view detail) { return wrap(ErrContentMalformed, detail); }

}  // namespace

std::string pathExtension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

Result<LauncherContent> decodeLauncherContent(std::string_view text) {
  return jsonf::decodeDocument<LauncherContent>(text, readContent);
}

Result<LauncherContent> decodeValidLauncherContent(std::string_view text) {
  auto doc = decodeLauncherContent(text);
  if (!doc) return fail(malformed(doc.error().text()));
  if (auto s = doc->Validate(); !s) return fail(s.error());
  return doc;
}

Status validateContentURL(std::string_view name, std::string_view link) {
  if (link.empty()) return {};
  if (link.size() > 2048) return fail(malformed(fmt::format("{} is too long", name)));
  auto url = parseURL(link);
  if (!url || url->Scheme != "https" || url->Host.empty() || url->HasUserInfo) {
    return fail(malformed(fmt::format("{} must be an absolute https URL", name)));
  }
  return {};
}

Status LauncherContent::Validate() const {
  if (Schema != 1) return fail(malformed(fmt::format("unsupported schema {}", Schema)));
  if (blank(Channel) || Channel.size() > 64) return fail(malformed("invalid channel"));
  if (Sequence == 0) return fail(malformed("sequence must be greater than zero"));
  if (Issued.isZero()) return fail(malformed("issued time is required"));
  if (!Expires.isZero() && Expires.utc() <= Issued.utc()) return fail(malformed("expiry must be after issue time"));
  for (const auto& [name, link] : {std::pair{"website_url", &WebsiteURL}, std::pair{"community_url", &CommunityURL},
                                   std::pair{"rankings_url", &RankingsURL}}) {
    if (auto s = validateContentURL(name, *link); !s) return s;
  }
  if (News.size() > kMaxNewsItems) {
    return fail(malformed(fmt::format("at most {} news items are allowed", kMaxNewsItems)));
  }
  for (std::size_t i = 0; i < News.size(); ++i) {
    const ContentNews& n = News[i];
    if (n.Label.size() > 40 || blank(n.Title) || n.Title.size() > 96 || blank(n.Body) || n.Body.size() > 600) {
      return fail(malformed(fmt::format("news item {} has invalid text lengths", i)));
    }
    if (auto s = validateContentURL(fmt::format("news[{}].url", i), n.URL); !s) return s;
  }
  if (Hero) {
    if (!isCleanRel(Hero->Path)) return fail(malformed(fmt::format("unsafe hero path {}", quote(Hero->Path))));
    if (Hero->Size < 1 || Hero->Size > kMaxHeroSize) {
      return fail(malformed(fmt::format("hero size must be between 1 and {} bytes", kMaxHeroSize)));
    }
    if (Hero->SHA256.size() != 64) return fail(malformed("hero has a bad hash"));
    if (!isHexText(Hero->SHA256)) return fail(malformed("hero hash is not hex"));
    const std::string ext = lowerAscii(pathExtension(Hero->Path));
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return fail(malformed("hero must be PNG or JPEG"));
  }
  return {};
}

bool LauncherContent::Expired(Timestamp::TimePoint now) const { return !Expires.isZero() && now >= Expires.utc(); }

Result<LauncherContent> VerifyContent(const ContentEnvelope& envelope, const KeyMap& trusted) {
  if (envelope.Sig.empty()) return fail(ErrContentNoSignature);
  const auto key = trusted.find(envelope.KeyID);
  if (key == trusted.end()) {
    return fail(
        wrapAs(ErrContentUntrustedKey, ErrContentUntrustedKey.text() + " (key_id " + quote(envelope.KeyID) + ")"));
  }
  auto sig = base64Decode(envelope.Sig);
  if (!sig || sig->size() != 64) return fail(ErrContentBadSignature);
  auto content = base64Decode(envelope.Content);
  if (!content) return fail(malformed("content is not base64"));
  if (!ed25519Verify(key->second, *content, *sig)) return fail(ErrContentBadSignature);
  return decodeValidLauncherContent(asText(*content));
}

}  // namespace vy::core
