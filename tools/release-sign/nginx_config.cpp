#include "tools/release-sign/nginx_config.h"

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"

namespace vy::sign {
namespace {

// No white space, quotes, escapes, variables, braces or separators: the text stays one token.
bool plainToken(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '$' || c == ';' || c == '{' || c == '}' ||
        c == '#') {
      return false;
    }
  }
  return true;
}

}  // namespace

core::Result<std::string> nginxServerBlock(const std::string& root, const std::string& listen) {
  if (!plainToken(listen))
    return core::fail(core::Error("listen address " + core::quote(listen) + " is not one plain value"));
  if (root.empty() || root.front() != '/' || !plainToken(root)) {
    return core::fail(core::Error("published folder " + core::quote(root) +
                                  " must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"));
  }
  // The game-file query is matched against its raw text and used only when it is a digest in
  // the exact form objects are named by; anything else is served by path, so no file name is
  // ever built from what a client sent.
  return fmt::format(
      R"(server {{
  listen {1};
  root {0};
  autoindex off;
  gzip off;
  etag on;

  # Signed envelopes change in place: a cache must ask again every time.
  location ^~ /v1/ {{
    default_type application/json;
    types {{ }}
    gzip on;
    gzip_types application/json;
    add_header Cache-Control "no-cache" always;
  }}

  # Game files by path; with a sha256 query that names an object exactly, that object's bytes,
  # so a client still fetching an older release gets that release's files.
  location ^~ /files/ {{
    default_type application/octet-stream;
    types {{ }}
    if ($arg_sha256 ~ "^[0-9a-f]{{64}}$") {{
      rewrite ^ /objects/$arg_sha256? last;
    }}
    add_header Cache-Control "no-cache" always;
  }}

  # Objects never change once written; reached only through /files/ with their digest.
  location ^~ /objects/ {{
    internal;
    default_type application/octet-stream;
    types {{ }}
    add_header Cache-Control "public, max-age=31536000, immutable" always;
  }}

  # Nothing else of the folder (history, temporaries) is served.
  location / {{
    return 404;
  }}
}}
)",
      root, listen);
}

}  // namespace vy::sign
