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

  # Pieces and piece indexes of delta updates, named by their digest: written once, never
  # changed, served as stored (a compressed piece is already compressed and its length is part
  # of the reading rule, so never gzipped again). Only digest names: temporaries stay hidden.
  # Only a piece that is there is marked immutable, so that no cache keeps a 404 for a year.
  location ^~ /chunks/ {{
    default_type application/octet-stream;
    types {{ }}
    if ($uri !~ "^/chunks/[0-9a-f]{{64}}$") {{
      return 404;
    }}
    add_header Cache-Control "public, max-age=31536000, immutable";
  }}
  location ^~ /indexes/ {{
    default_type application/octet-stream;
    types {{ }}
    if ($uri !~ "^/indexes/[0-9a-f]{{64}}$") {{
      return 404;
    }}
    add_header Cache-Control "public, max-age=31536000, immutable";
  }}

  # Nothing else of the folder (history, temporaries) is served.
  location / {{
    return 404;
  }}
}}
)",
      root, listen);
}

core::Result<std::string> nginxCachingFront(const std::string& upstream, const std::string& listen,
                                            const std::string& cacheDir) {
  if (!plainToken(listen))
    return core::fail(core::Error("listen address " + core::quote(listen) + " is not one plain value"));
  if (!plainToken(upstream) || !(upstream.starts_with("http://") || upstream.starts_with("https://")) ||
      upstream.find('?') != std::string::npos) {
    return core::fail(core::Error("upstream " + core::quote(upstream) +
                                  " must be an http or https URL without a query, blanks, quotes, \"$\", \";\", \"#\" "
                                  "or braces"));
  }
  if (cacheDir.empty() || cacheDir.front() != '/' || !plainToken(cacheDir)) {
    return core::fail(core::Error("cache folder " + core::quote(cacheDir) +
                                  " must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"));
  }
  std::string up = upstream;
  while (up.ends_with('/')) up.pop_back();
  // Objects are named by their digest, so one cached copy serves every release that lists it,
  // and the key is the path alone. Nothing but objects is kept: a cached envelope would hold
  // players on an old release.
  return fmt::format(
      R"(proxy_cache_path {2} levels=1:2 keys_zone=vy_objects:16m max_size=100g inactive=365d use_temp_path=off;

server {{
  listen {1};
  gzip off;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_intercept_errors off;

  # Signed envelopes change in place: asked for again every time, never cached.
  location ^~ /v1/ {{
    proxy_pass {0}/v1/;
    proxy_cache off;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "no-cache" always;
  }}

  # Game files by path; with a sha256 query that names an object exactly, that object, so a
  # client still fetching an older release gets that release's files, from the cache.
  location ^~ /files/ {{
    if ($arg_sha256 ~ "^[0-9a-f]{{64}}$") {{
      rewrite ^ /objects/$arg_sha256? last;
    }}
    proxy_pass {0}/files/;
    proxy_cache off;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "no-cache" always;
  }}

  # Objects never change once written: kept a year, fetched from upstream once however many
  # players ask at the same time.
  location ^~ /objects/ {{
    internal;
    proxy_pass {0}/objects/;
    proxy_cache vy_objects;
    proxy_cache_key $uri;
    proxy_cache_valid 200 365d;
    proxy_cache_lock on;
    proxy_cache_lock_timeout 60s;
    proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
    proxy_ignore_headers Cache-Control Expires Set-Cookie;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "public, max-age=31536000, immutable" always;
    add_header X-Cache-Status $upstream_cache_status always;
  }}

  # Pieces and piece indexes of delta updates: named by their digest like objects, cached the
  # same way, and passed on as stored (never compressed on the way: the length of a stored
  # piece tells the launcher how to read it). A location's own proxy_set_header replaces the
  # server's, so Connection is set again.
  location ^~ /chunks/ {{
    if ($uri !~ "^/chunks/[0-9a-f]{{64}}$") {{
      return 404;
    }}
    proxy_pass {0}/chunks/;
    proxy_set_header Connection "";
    proxy_set_header Accept-Encoding "";
    proxy_cache vy_objects;
    proxy_cache_key $uri;
    proxy_cache_valid 200 365d;
    proxy_cache_lock on;
    proxy_cache_lock_timeout 60s;
    proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
    proxy_ignore_headers Cache-Control Expires Set-Cookie;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "public, max-age=31536000, immutable";
    add_header X-Cache-Status $upstream_cache_status always;
  }}
  location ^~ /indexes/ {{
    if ($uri !~ "^/indexes/[0-9a-f]{{64}}$") {{
      return 404;
    }}
    proxy_pass {0}/indexes/;
    proxy_set_header Connection "";
    proxy_set_header Accept-Encoding "";
    proxy_cache vy_objects;
    proxy_cache_key $uri;
    proxy_cache_valid 200 365d;
    proxy_cache_lock on;
    proxy_cache_lock_timeout 60s;
    proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
    proxy_ignore_headers Cache-Control Expires Set-Cookie;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "public, max-age=31536000, immutable";
    add_header X-Cache-Status $upstream_cache_status always;
  }}

  location / {{
    return 404;
  }}
}}
)",
      up, listen, cacheDir);
}

}  // namespace vy::sign
