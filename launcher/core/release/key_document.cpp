#include "launcher/core/release/key_document.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_fields.h"

namespace vy::core {
namespace {

using jsonf::RangeError;
using nlohmann::json;

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kKeyIDDigits = 16;

Error bad(std::string_view detail) { return wrap(ErrBadKeyDocument, std::string(detail)); }

Digest keyFrom(const json& v, const char* what) {
  const auto raw = base64Decode(v.get<std::string>());
  if (!raw) throw RangeError{fmt::format("{} entry is not base64", what)};
  if (raw->size() != Digest{}.size()) throw RangeError{fmt::format("{} entry is {} bytes, want 32", what, raw->size())};
  Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

std::vector<Digest> readKeys(const json& obj, const char* key) {
  std::vector<Digest> out;
  jsonf::readArray(obj, key, [&](const json& item) { out.push_back(keyFrom(item, key)); });
  return out;
}

bool isKeyID(std::string_view id) {
  return id.size() == kKeyIDDigits &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status validate(const KeyDocument& d) {
  if (d.Schema != 1) return fail(bad(fmt::format("unsupported schema {}", d.Schema)));
  if (d.Sequence == 0) return fail(bad("sequence must be greater than zero"));
  if (d.Issued.isZero()) return fail(bad("issued time is required"));
  if (!d.Expires.isZero() && d.Expires.utc() <= d.Issued.utc()) return fail(bad("expiry must be after issue time"));
  for (const std::string& id : d.Revoked) {
    if (!isKeyID(id)) return fail(bad("revoked entry " + quote(id) + " is not a key id"));
  }
  if (d.NextRoots) {
    const int n = static_cast<int>(d.NextRoots->Keys.size());
    if (n == 0) return fail(bad("root_keys is empty"));
    if (d.NextRoots->Threshold < 1 || d.NextRoots->Threshold > n) {
      return fail(bad(fmt::format("root_threshold {} is not between 1 and {}", d.NextRoots->Threshold, n)));
    }
    // A root key that also signs releases or content turns one leaked online key into a root.
    for (const auto& keys : {&d.ReleaseKeys, &d.ContentKeys}) {
      for (const Digest& k : *keys) {
        if (d.NextRoots->Keys.contains(KeyIDFor(k))) return fail(bad("a root key is also a release or content key"));
      }
    }
  }
  return {};
}

KeySignature signatureFrom(const json& item) {
  jsonf::requireObject(item);
  KeySignature s;
  jsonf::readText(item, "key_id", s.KeyID);
  jsonf::readText(item, "sig", s.Sig);
  return s;
}

KeyEnvelope envelopeFrom(const json& obj, bool withRotations) {
  jsonf::requireObject(obj);
  KeyEnvelope e;
  jsonf::readText(obj, "keys", e.Keys);
  jsonf::readArray(obj, "signatures", [&](const json& item) {
    if (e.Signatures.size() >= kMaxKeySignatures) {
      throw RangeError{fmt::format("more than {} signatures", kMaxKeySignatures)};
    }
    e.Signatures.push_back(signatureFrom(item));
  });
  if (withRotations) {
    jsonf::readArray(obj, "rotations", [&](const json& item) {
      if (e.Rotations.size() >= kMaxKeyRotations) {
        throw RangeError{fmt::format("more than {} rotations", kMaxKeyRotations)};
      }
      e.Rotations.push_back(envelopeFrom(item, false));
    });
  }
  return e;
}

nlohmann::ordered_json envelopeToJson(const KeyEnvelope& e) {
  nlohmann::ordered_json j;
  j["keys"] = e.Keys;
  j["signatures"] = nlohmann::ordered_json::array();
  for (const KeySignature& s : e.Signatures) j["signatures"].push_back({{"key_id", s.KeyID}, {"sig", s.Sig}});
  if (!e.Rotations.empty()) {
    j["rotations"] = nlohmann::ordered_json::array();
    for (const KeyEnvelope& r : e.Rotations) j["rotations"].push_back(envelopeToJson(r));
  }
  return j;
}

// One link of the chain, against the roots in force before it.
Result<VerifiedKeys> verifyOne(const KeyEnvelope& e, const RootSet& roots) {
  const auto doc = base64Decode(e.Keys);
  if (!doc) return fail(bad("document is not base64"));
  const auto have = static_cast<int>(validSigners(e.Signatures, roots, *doc).size());
  if (have < roots.Threshold) {
    return fail(bad(fmt::format("signed by {} of the {} root keys it needs", have, roots.Threshold)));
  }
  auto decoded = decodeKeyDocument(asText(*doc));
  if (!decoded) return fail(decoded.error());
  // An online key that is also a root key would make one leak a leak of the root.
  for (const auto& keys : {&decoded->ReleaseKeys, &decoded->ContentKeys}) {
    for (const Digest& k : *keys) {
      if (roots.Keys.contains(KeyIDFor(k))) return fail(bad("a root key is also a release or content key"));
    }
  }
  VerifiedKeys out{std::move(*decoded), roots};
  if (out.Document.NextRoots) {
    // New roots must accept the document that names them, so that one leaked old root alone
    // cannot hand the realm to keys of its choosing.
    const RootSet& next = *out.Document.NextRoots;
    const auto newHave = static_cast<int>(validSigners(e.Signatures, next, *doc).size());
    if (newHave < next.Threshold) {
      return fail(bad(fmt::format("signed by {} of the {} new root keys it needs", newHave, next.Threshold)));
    }
    out.Roots = next;
  }
  return out;
}

}  // namespace

Result<KeyEnvelope> decodeKeyEnvelope(std::string_view text) {
  if (static_cast<std::int64_t>(text.size()) > kKeyDocumentLimit) {
    return fail(bad(fmt::format("key document exceeds {} KiB", kKeyDocumentLimit / 1024)));
  }
  auto parsed = jsonf::parseBounded(text);
  if (!parsed) return fail(parsed.error());
  try {
    return envelopeFrom(*parsed, true);
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  } catch (const RangeError& e) {
    return fail(Error(e.text));
  }
}

std::string encodeKeyEnvelope(const KeyEnvelope& e) {
  return envelopeToJson(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<KeyDocument> decodeKeyDocument(std::string_view text) {
  auto doc = jsonf::decodeDocument<KeyDocument>(text, [](const json& j, KeyDocument& d) {
    jsonf::readSigned(j, "schema", d.Schema);
    jsonf::readUnsigned(j, "sequence", d.Sequence);
    jsonf::readTime(j, "issued", d.Issued);
    jsonf::readTime(j, "expires", d.Expires);
    d.ReleaseKeys = readKeys(j, "release_keys");
    d.ContentKeys = readKeys(j, "content_keys");
    jsonf::readArray(j, "revoked", [&](const json& item) { d.Revoked.insert(item.get<std::string>()); });
    if (const json* r = jsonf::field(j, "recovery")) {
      jsonf::requireObject(*r);
      for (const auto& [key, value] : r->items()) {
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
          d.Recovery[key] = value.get<std::uint64_t>();
        } else {
          throw RangeError{fmt::format("recovery value for {} is not an unsigned 64-bit integer", quote(key))};
        }
      }
    }
    if (jsonf::field(j, "root_keys") != nullptr) {
      RootSet next;
      for (const Digest& k : readKeys(j, "root_keys")) next.Keys.insert_or_assign(KeyIDFor(k), k);
      std::int64_t threshold = 0;
      jsonf::readSigned(j, "root_threshold", threshold);
      if (threshold < 0 || threshold > 1000) threshold = 0;  // out of range: refused by validate
      next.Threshold = static_cast<int>(threshold);
      d.NextRoots = std::move(next);
    }
  });
  if (!doc) return fail(is(doc.error(), ErrBadKeyDocument) ? doc.error() : bad(doc.error().text()));
  if (auto s = validate(*doc); !s) return fail(s.error());
  return doc;
}

std::string keyDocumentToJson(const KeyDocument& d) {
  nlohmann::ordered_json j;
  j["schema"] = d.Schema;
  j["sequence"] = d.Sequence;
  j["issued"] = d.Issued.text();
  if (!d.Expires.isZero()) j["expires"] = d.Expires.text();
  const auto keys = [](const std::vector<Digest>& list) {
    json out = json::array();
    for (const Digest& k : list) out.push_back(base64Encode(k));
    return out;
  };
  j["release_keys"] = keys(d.ReleaseKeys);
  j["content_keys"] = keys(d.ContentKeys);
  j["revoked"] = d.Revoked;
  j["recovery"] = json::object();
  for (const auto& [key, value] : d.Recovery) j["recovery"][key] = value;
  if (d.NextRoots) {
    json roots = json::array();
    for (const auto& [id, k] : d.NextRoots->Keys) roots.push_back(base64Encode(k));
    j["root_keys"] = roots;
    j["root_threshold"] = d.NextRoots->Threshold;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::set<std::string> validSigners(const std::vector<KeySignature>& signatures, const RootSet& roots,
                                   ByteView message) {
  std::set<std::string> signers;
  for (const KeySignature& s : signatures) {
    if (signers.contains(s.KeyID)) continue;
    const auto key = roots.Keys.find(s.KeyID);
    if (key == roots.Keys.end()) continue;
    const auto sig = base64Decode(s.Sig);
    if (!sig || sig->size() != kSignatureSize) continue;
    if (ed25519Verify(key->second, message, *sig)) signers.insert(s.KeyID);
  }
  return signers;
}

Trust keysInForce(const Trust& builtin, const KeyDocument& doc) {
  Trust out = builtin;
  for (const Digest& k : doc.ReleaseKeys) out.Keys.insert_or_assign(KeyIDFor(k), k);
  for (const Digest& k : doc.ContentKeys) out.ContentKeys.insert_or_assign(KeyIDFor(k), k);
  for (const std::string& id : doc.Revoked) {
    out.Keys.erase(id);
    out.ContentKeys.erase(id);
    out.Revoked.insert(id);
  }
  return out;
}

Result<VerifiedKeys> VerifyKeys(const KeyEnvelope& envelope, const RootSet& builtinRoots) {
  if (builtinRoots.Keys.empty() || builtinRoots.Threshold < 1) return fail(bad("this launcher has no root keys"));
  RootSet roots = builtinRoots;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < envelope.Rotations.size(); ++i) {
    auto link = verifyOne(envelope.Rotations[i], roots);
    if (!link) return fail(prefixed(fmt::format("rotation {}", i), link.error()));
    if (!link->Document.NextRoots) return fail(bad(fmt::format("rotation {} names no root keys", i)));
    if (link->Document.Sequence <= last) return fail(bad(fmt::format("rotation {} is out of order", i)));
    last = link->Document.Sequence;
    roots = std::move(link->Roots);
  }
  auto top = verifyOne(envelope, roots);
  if (!top) return fail(top.error());
  if (top->Document.Sequence <= last) return fail(bad("document is older than its rotations"));
  return top;
}

}  // namespace vy::core
