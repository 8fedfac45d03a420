// Error values: a message, an optional kind and an optional cause chain or joined list.
// Immutable and cheap to copy (shared node); safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vy::core {

class Error {
 public:
  // A plain message without kind or cause.
  explicit Error(std::string message);

  // The full text, including the texts of wrapped errors.
  [[nodiscard]] const std::string& text() const;
  // The operating system's errno for a system failure anywhere in the chain, else 0.
  [[nodiscard]] int sysErrno() const;
  // The directly wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const;
  // The members of a joined error; empty for any other error.
  [[nodiscard]] std::span<const Error> joined() const;
  // True when both values are the very same error (kinds are compared this way).
  [[nodiscard]] bool sameAs(const Error& other) const { return node_ == other.node_; }

  friend Error wrapAs(const Error& inner, std::string text);
  friend Error sysError(int errnum, std::string text);
  friend std::optional<Error> join(std::vector<Error> errors);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
[[nodiscard]] Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error kind: a fixed error value that others wrap; compared by identity.
[[nodiscard]] inline Error newKind(std::string text) { return Error(std::move(text)); }

// "inner: detail", keeping inner (and its kind) testable.
[[nodiscard]] Error wrap(const Error& inner, std::string_view detail);
// An error with the caller's full text that wraps inner, for forms such as
// "save state: <inner>" or "<inner> (key_id "x")".
[[nodiscard]] Error wrapAs(const Error& inner, std::string text);
// "prefix: inner".
[[nodiscard]] Error prefixed(std::string_view prefix, const Error& inner);

// Whether target occurs anywhere in err's chain, also inside joined errors.
[[nodiscard]] bool is(const Error& err, const Error& target);

// One error whose text is the members' texts on separate lines; none for an empty list.
[[nodiscard]] std::optional<Error> join(std::vector<Error> errors);
// The same as a Status: success for an empty list.
[[nodiscard]] Status joinStatus(std::vector<Error> errors);

// An operating-system failure with the given text; keeps errnum for isNotExist and friends.
[[nodiscard]] Error sysError(int errnum, std::string text);
// "op path: strerror(errnum)", the usual form of a failed file operation.
[[nodiscard]] Error sysError(int errnum, std::string_view op, std::string_view path);
// sysError from the current errno.
[[nodiscard]] Error lastSysError(std::string_view op, std::string_view path);

[[nodiscard]] bool isNotExist(const Error& err);

}  // namespace vy::core
