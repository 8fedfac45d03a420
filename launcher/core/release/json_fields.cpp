#include "launcher/core/release/json_fields.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"

namespace vy::core::jsonf {

const json* field(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void readText(const json& obj, const char* key, std::string& out) {
  if (const json* v = field(obj, key)) out = v->get<std::string>();
}

void readBool(const json& obj, const char* key, bool& out) {
  if (const json* v = field(obj, key)) out = v->get<bool>();
}

// 1.0 or 1e3 do not count as integers, and a value outside the range fails rather than
// wrapping. The library keeps values that fit int64 as number_integer and only larger
// ones as number_unsigned.
void readUnsigned(const json& obj, const char* key, std::uint64_t& out) {
  const json* v = field(obj, key);
  if (!v) return;
  if (!v->is_number()) (void)v->get<std::uint64_t>();  // throws the type error
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    throw RangeError{fmt::format("number {} for {} is not an unsigned 64-bit integer", v->dump(), quote(key))};
  }
}

void readSigned(const json& obj, const char* key, std::int64_t& out) {
  const json* v = field(obj, key);
  if (!v) return;
  if (!v->is_number()) (void)v->get<std::int64_t>();  // throws the type error
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    throw RangeError{fmt::format("number {} for {} is not a signed 64-bit integer", v->dump(), quote(key))};
  }
}

void readTime(const json& obj, const char* key, Timestamp& out) {
  const json* v = field(obj, key);
  if (!v) return;
  auto t = Timestamp::parse(v->get<std::string>());
  if (!t) throw RangeError{t.error().text()};
  out = std::move(*t);
}

void requireObject(const json& v) {
  if (!v.is_object()) (void)v.get<json::object_t>();
}

}  // namespace vy::core::jsonf
