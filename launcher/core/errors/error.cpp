/*
 * Handles to shared nodes that stay unchanged once built, so copying an error copies a pointer and
 * wrapping one keeps its chain alive. Wrapping goes through wrapAs, which links the inner error as
 * cause, while join stores its members side by side. Queries follow these links, comparing node
 * identity or looking for an errno.
 */
#include "launcher/core/errors/error.h"

#include <cerrno>
#include <cstring>

namespace vy::core {

struct Error::Node {
  std::string text;
  int sysErrno = 0;
  std::optional<Error> cause;
  std::vector<Error> joined;
};

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), 0, std::nullopt, {}})) {}

const std::string& Error::text() const { return node_->text; }

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The outermost nonzero errno wins; wrapAs stores 0, so a wrapped ENOENT still shows through.
    if (e->node_->sysErrno != 0) return e->node_->sysErrno;
  }
  return 0;
}

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

std::span<const Error> Error::joined() const { return node_->joined; }

Error wrapAs(const Error& inner, std::string text) {
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), 0, inner, {}}));
}

Error wrap(const Error& inner, std::string_view detail) {
  std::string text = inner.text();
  text += ": ";
  text += detail;
  return wrapAs(inner, std::move(text));
}

Error prefixed(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ": ";
  text += inner.text();
  return wrapAs(inner, std::move(text));
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
    // A joined node has no cause, so each member gets its own walk by recursion, even when the
    // join itself was wrapped.
    for (const Error& member : e->joined()) {
      if (is(member, target)) return true;
    }
  }
  return false;
}

std::optional<Error> join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (const Error& e : errors) {
    // Leading empty messages add no blank line, as text is still empty then.
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), 0, std::nullopt, std::move(errors)}));
}

Status joinStatus(std::vector<Error> errors) {
  if (auto e = join(std::move(errors))) return fail(std::move(*e));
  return {};
}

Error sysError(int errnum, std::string text) {
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), errnum, std::nullopt, {}}));
}

Error sysError(int errnum, std::string_view op, std::string_view path) {
  return sysError(errnum, fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

// Reads errno on entry, so call it before anything else can overwrite the value.
Error lastSysError(std::string_view op, std::string_view path) { return sysError(errno, op, path); }

bool isNotExist(const Error& err) {
  if (err.sysErrno() == ENOENT) return true;
  // A joined node itself carries errno 0; one matching member is enough.
  for (const Error& member : err.joined()) {
    if (isNotExist(member)) return true;
  }
  return false;
}

}  // namespace vy::core
