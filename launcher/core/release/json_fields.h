// Field readers for signed JSON documents with the shared conventions: unknown keys are
// ignored, a missing key or null leaves the field at zero, a value of the wrong type fails
// the whole document with the JSON reader's description. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/json_bounded.h"
#include "launcher/core/release/timestamp.h"

namespace vy::core::jsonf {

using nlohmann::json;

// Thrown by the readers for a value the library reads but the field cannot hold; only
// decodeDocument catches it.
struct RangeError {
  std::string text;
};

[[nodiscard]] const json* field(const json& obj, const char* key);
void readText(const json& obj, const char* key, std::string& out);
void readBool(const json& obj, const char* key, bool& out);
// Integers written as integers, within the field's range.
void readUnsigned(const json& obj, const char* key, std::uint64_t& out);
void readSigned(const json& obj, const char* key, std::int64_t& out);
// An RFC 3339 time string.
void readTime(const json& obj, const char* key, Timestamp& out);
// Fails with the library's own type error unless v is an object.
void requireObject(const json& v);

// Each element of an array field; null elements are passed on so they decode to zero.
template <class Fn>
void readArray(const json& obj, const char* key, Fn each) {
  const json* v = field(obj, key);
  if (!v) return;
  if (!v->is_array()) (void)v->get<json::array_t>();
  for (const json& item : *v) each(item);
}

// Parses text (with the nesting bound) and runs fill on the top-level object, turning every
// reader failure into an error value.
// With streamed, that member's array elements go to it while parsing (parseBounded).
template <class T, class Fill>
[[nodiscard]] Result<T> decodeDocument(std::string_view text, Fill fill, const StreamedArray* streamed = nullptr) {
  auto parsed = streamed != nullptr ? parseBounded(text, *streamed) : parseBounded(text);
  if (!parsed) return fail(parsed.error());
  try {
    const json& doc = *parsed;
    requireObject(doc);
    T out{};
    fill(doc, out);
    return out;
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  } catch (const RangeError& e) {
    return fail(Error(e.text));
  }
}

}  // namespace vy::core::jsonf
