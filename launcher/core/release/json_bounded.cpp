#include "launcher/core/release/json_bounded.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vy::core::jsonf {
namespace {

using nlohmann::json;

// Builds the document as the library's own builder does (a later duplicate key replaces the
// earlier value), with a bound on the open containers.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(const StreamedArray* streamed = nullptr) : streamed_(streamed) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool start_array(std::size_t /*elements*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (open_.size() == 1 && streamed_ != nullptr) {
      named_ = k == streamed_->key;
      if (named_) streamed_->restart();
    }
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const json::exception& e) {
    error_ = e.what();
    return false;
  }

  Result<json> take() && {
    if (error_) return fail(Error(std::move(*error_)));
    return std::move(root_);
  }

 private:
  // Where the value goes: the root, the end of the open array, or the member just named.
  // A pointer into an array stays valid while it is open: nothing is added beside it then.
  json* place(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(json v) {
    const bool element = inStream();
    takeName();
    place(std::move(v));
    if (element) handOver();
    return true;
  }
  bool open(json v) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = tooDeepText();
      return false;
    }
    const bool streams = open_.size() == 1 && named_ && v.is_array();
    takeName();
    open_.push_back(place(std::move(v)));
    if (streams) streaming_ = true;
    return true;
  }
  bool close() {
    open_.pop_back();
    if (streaming_ && open_.size() == 1) {
      streaming_ = false;  // the streamed array itself ended
    } else if (inStream()) {
      handOver();
    }
    return true;
  }

  // Whether the next value is an element of the streamed array.
  bool inStream() const { return streaming_ && open_.size() == 2; }
  // A value of a top-level member uses up the member's name.
  void takeName() {
    if (open_.size() == 1) named_ = false;
  }
  // The element just finished goes to the consumer and leaves the document.
  void handOver() {
    json& array = *open_.back();
    streamed_->each(array.back());
    array.get_ref<json::array_t&>().pop_back();
  }

  const StreamedArray* streamed_;
  bool named_ = false;      // the top-level member just named is the streamed one
  bool streaming_ = false;  // open_[1] is the streamed array
  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

std::string tooDeepText() { return fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth); }

Result<json> parseBounded(std::string_view text) {
  BoundedBuilder builder;
  (void)json::sax_parse(text.data(), text.data() + text.size(), &builder);
  return std::move(builder).take();
}

Result<json> parseBounded(std::string_view text, const StreamedArray& streamed) {
  BoundedBuilder builder(&streamed);
  (void)json::sax_parse(text.data(), text.data() + text.size(), &builder);
  return std::move(builder).take();
}

}  // namespace vy::core::jsonf
