#include "launcher/core/release/envelope.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_bounded.h"

namespace vy::core {
namespace {

constexpr std::size_t kKeyIDBytes = 8;
constexpr std::size_t kSignatureSize = 64;

using nlohmann::json;

// The library's own text for a value of the given type where a T was wanted, such as
// "[json.exception.type_error.302] type must be string, but is number".
template <class T>
std::string typeErrorText(json::value_t got) {
  try {
    (void)json(got).get<T>();
  } catch (const json::type_error& e) {
    return e.what();
  }
  return {};
}

// The type of a top level that is a string or a number. The lexer reads such a token whole
// before the parser sees it, so a top level that cannot be an object is judged by its first
// byte (after the byte order mark and white space the library skips too).
std::optional<json::value_t> scalarTopLevel(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto at = text.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos) return std::nullopt;
  const char c = text[at];
  if (c == '"') return json::value_t::string;
  if (c == '-' || (c >= '0' && c <= '9')) return json::value_t::number_integer;
  return std::nullopt;
}

// Reads the flat envelope shape straight from the parser's events, so that nothing the
// envelope does not define is ever built: unknown members are skipped, whatever they hold,
// and of the known members only their texts are kept. A hostile body therefore costs memory in
// proportion to its own size, not to the tree it describes, before any signature is checked.
// Results match reading the whole document and then the three members: a later duplicate
// replaces an earlier one, null leaves a member empty, a member of another type fails with the
// library's type error, and a syntax error anywhere wins over a wrong type. A null document is
// the empty envelope.
class ShapeReader {
 public:
  explicit ShapeReader(const char* docKey) : names_{docKey, "sig", "key_id"} {}

  bool null() { return value(json::value_t::null); }
  bool boolean(bool /*v*/) { return value(json::value_t::boolean); }
  bool number_integer(json::number_integer_t /*v*/) { return value(json::value_t::number_integer); }
  bool number_unsigned(json::number_unsigned_t /*v*/) { return value(json::value_t::number_unsigned); }
  bool number_float(json::number_float_t /*v*/, const json::string_t& /*text*/) {
    return value(json::value_t::number_float);
  }
  bool string(json::string_t& v) { return value(json::value_t::string, &v); }
  bool binary(json::binary_t& /*v*/) { return value(json::value_t::binary); }
  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      member_ = kUnknown;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (k == names_[i]) member_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const json::exception& e) {
    return refuse(e.what());
  }

  // The document's, sig's and key_id's texts.
  Result<std::array<std::string, 3>> take() && {
    if (error_) return fail(Error(std::move(*error_)));
    std::array<std::string, 3> texts;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].wrong) return fail(Error(typeErrorText<std::string>(*members_[i].wrong)));
      texts[i] = std::move(members_[i].text);
    }
    return texts;
  }

 private:
  static constexpr std::size_t kUnknown = 3;

  struct Member {
    std::string text;
    std::optional<json::value_t> wrong;  // the type of a value that is not a text
  };

  bool value(json::value_t type, json::string_t* text = nullptr) {
    if (depth_ == 0) {
      return type == json::value_t::null ? true : refuse(typeErrorText<json::object_t>(type));
    }
    if (depth_ == 1) keep(type, text);
    return true;
  }
  bool open(json::value_t type) {
    if (depth_ == 0 && type != json::value_t::object) return refuse(typeErrorText<json::object_t>(type));
    if (depth_ >= jsonf::kMaxJsonDepth) return refuse(jsonf::tooDeepText());
    if (depth_ == 1) keep(type, nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A member value of the envelope itself.
  void keep(json::value_t type, json::string_t* text) {
    if (member_ == kUnknown) return;
    Member& m = members_[member_];
    m.text.clear();
    m.wrong.reset();
    if (type == json::value_t::string) {
      m.text = std::move(*text);  // the lexer clears its buffer before the next token
    } else if (type != json::value_t::null) {
      m.wrong = type;
    }
  }
  bool refuse(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  std::array<const char*, 3> names_;
  std::array<Member, 3> members_;
  std::size_t depth_ = 0;  // open objects and arrays
  std::size_t member_ = kUnknown;
  std::optional<std::string> error_;
};

// The three-field shape shared by release and content envelopes; docKey names the document.
// Texts that JSON writes as they are: printable ASCII other than the quote and the backslash,
// as base64 and key ids always are.
bool plainJsonText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// The three texts of an envelope written exactly as encodeShape writes it, found without the
// general reader (a release of many files is megabytes of base64); none for any other form,
// which the general reader then reads.
std::optional<std::array<std::string, 3>> compactShape(std::string_view text, const char* docKey) {
  const std::string openers[3] = {std::string("{\"") + docKey + "\":\"", "\",\"sig\":\"", "\",\"key_id\":\""};
  std::array<std::string, 3> texts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (text.substr(at, openers[i].size()) != openers[i]) return std::nullopt;
    at += openers[i].size();
    const std::size_t end = text.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(at, end - at);
    if (!plainJsonText(value)) return std::nullopt;
    texts[i] = std::string(value);
    at = end;
  }
  if (text.substr(at) != "\"}") return std::nullopt;
  return texts;
}

template <class E, std::string E::*Doc>
Result<E> decodeShape(std::string_view text, const char* docKey) {
  if (auto compact = compactShape(text, docKey)) {
    E e;
    e.*Doc = std::move((*compact)[0]);
    e.Sig = std::move((*compact)[1]);
    e.KeyID = std::move((*compact)[2]);
    return e;
  }
  if (const auto type = scalarTopLevel(text)) return fail(Error(typeErrorText<json::object_t>(*type)));
  ShapeReader reader(docKey);
  (void)json::sax_parse(text.data(), text.data() + text.size(), &reader);
  auto texts = std::move(reader).take();
  if (!texts) return fail(texts.error());
  E e;
  e.*Doc = std::move((*texts)[0]);
  e.Sig = std::move((*texts)[1]);
  e.KeyID = std::move((*texts)[2]);
  return e;
}

std::string encodeShape(const char* docKey, const std::string& doc, const std::string& sig, const std::string& keyID) {
  // A release of many files is megabytes of base64, which the general writer would escape
  // byte by byte for nothing.
  if (plainJsonText(doc) && plainJsonText(sig) && plainJsonText(keyID)) {
    std::string out;
    out.reserve(doc.size() + sig.size() + keyID.size() + 40);
    out.append("{\"").append(docKey).append("\":\"").append(doc);
    out.append("\",\"sig\":\"").append(sig).append("\",\"key_id\":\"").append(keyID).append("\"}");
    return out;
  }
  nlohmann::ordered_json j;
  j[docKey] = doc;
  j["sig"] = sig;
  j["key_id"] = keyID;
  // Replace rather than throw on invalid UTF-8: only hand-built envelopes can hold it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string KeyIDFor(ByteView publicKey) {
  const Digest d = sha256(publicKey);
  return hexEncode(ByteView(d.data(), kKeyIDBytes));
}

Result<::vy::core::Release> Envelope::Verify(const KeyMap& trusted) const {
  if (Sig.empty()) return fail(ErrNoSignature);
  // Exactly the written id: trying other keys would let an envelope pick its verifier.
  const auto key = trusted.find(KeyID);
  if (key == trusted.end()) {
    return fail(wrapAs(ErrUntrustedKey, ErrUntrustedKey.text() + " (key_id " + quote(KeyID) + ")"));
  }
  const auto sig = base64Decode(Sig);
  if (!sig) return fail(wrap(ErrBadSignature, "signature is not base64"));
  if (sig->size() != kSignatureSize) return fail(wrap(ErrBadSignature, "wrong length"));
  {
    const auto doc = base64Decode(Release);
    if (!doc) return fail(wrap(ErrMalformedRelease, "release is not base64"));
    if (!ed25519Verify(key->second, *doc, *sig)) return fail(ErrBadSignature);
  }
  // Decoded from the signed bytes themselves, never from a re-encoding: the same base64 again,
  // a window at a time, so that the whole document is not held beside the release's records.
  return decodeValidReleaseBase64(Release);
}

Result<Envelope> decodeEnvelope(std::string_view json) {
  return decodeShape<Envelope, &Envelope::Release>(json, "release");
}

std::string encodeEnvelope(const Envelope& e) { return encodeShape("release", e.Release, e.Sig, e.KeyID); }

std::vector<std::string_view> encodedPieces(const Envelope& e, std::string& scratch) {
  // The compact form of encodeShape, piece by piece.
  if (plainJsonText(e.Release) && plainJsonText(e.Sig) && plainJsonText(e.KeyID)) {
    return {"{\"release\":\"", e.Release, "\",\"sig\":\"", e.Sig, "\",\"key_id\":\"", e.KeyID, "\"}"};
  }
  scratch = encodeEnvelope(e);
  return {scratch};
}

Result<ContentEnvelope> decodeContentEnvelope(std::string_view json) {
  return decodeShape<ContentEnvelope, &ContentEnvelope::Content>(json, "content");
}

std::string encodeContentEnvelope(const ContentEnvelope& e) {
  return encodeShape("content", e.Content, e.Sig, e.KeyID);
}

}  // namespace vy::core
