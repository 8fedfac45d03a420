#include "tools/release-sign/nginx_config.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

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

// The listen directive, and for HTTPS what goes with it. Modern settings: TLS 1.2 and 1.3 only,
// forward-secret AEAD suites, no session tickets (their key would outlive a rotated certificate).
core::Result<std::string> listenLines(const std::string& listen, const std::optional<NginxTls>& tls) {
  if (!plainToken(listen))
    return core::fail(core::Error("listen address " + core::quote(listen) + " is not one plain value"));
  if (!tls) return fmt::format("  listen {};\n", listen);
  for (const auto& [what, path] : {std::pair{"certificate", &tls->cert}, std::pair{"certificate key", &tls->key}}) {
    if (path->empty() || path->front() != '/' || !plainToken(*path)) {
      return core::fail(core::Error(std::string("TLS ") + what + " " + core::quote(*path) +
                                    " must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"));
    }
  }
  // One connection carries a whole update, thousands of requests as streams: nginx's default
  // of 1,000 requests a connection would cost a new handshake every thousand files.
  return fmt::format(
      R"(  listen {0} ssl http2;
  ssl_certificate {1};
  ssl_certificate_key {2};
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
  ssl_prefer_server_ciphers off;
  ssl_session_cache shared:vy_tls:10m;
  ssl_session_timeout 1d;
  ssl_session_tickets off;
  keepalive_requests 100000;
)",
      listen, tls->cert, tls->key);
}

// A location of objects named by the digest of their bytes (pieces, piece indexes): any other
// name below it is 404, so temporaries stay hidden. head and tail: its lines around that rule.
std::string digestLocation(std::string_view folder, std::string_view head, std::string_view tail) {
  return fmt::format(
      "  location ^~ /{0}/ {{\n{1}    if ($uri !~ \"^/{0}/[0-9a-f]{{64}}$\") {{\n      return 404;\n    }}\n{2}  "
      "}}\n",
      folder, head, tail);
}

// Pieces and indexes from the published folder, as stored. Only one that is there is marked
// immutable, so that no cache keeps a 404 for a year.
std::string storedByDigest() {
  constexpr std::string_view head = "    default_type application/octet-stream;\n    types { }\n";
  constexpr std::string_view tail = "    add_header Cache-Control \"public, max-age=31536000, immutable\";\n";
  return digestLocation("chunks", head, tail) + digestLocation("indexes", head, tail);
}

// Pieces and indexes through the caching front, cached like objects and passed on as stored.
std::string cachedByDigest(const std::string& up) {
  const auto tail = [&up](std::string_view folder) {
    return fmt::format(R"(    proxy_pass {0}/{1}/;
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
)",
                       up, folder);
  };
  return digestLocation("chunks", "", tail("chunks")) + digestLocation("indexes", "", tail("indexes"));
}

}  // namespace

core::Result<std::string> nginxServerBlock(const std::string& root, const std::string& listen,
                                           const std::optional<NginxTls>& tls) {
  auto head = listenLines(listen, tls);
  if (!head) return core::fail(head.error());
  if (root.empty() || root.front() != '/' || !plainToken(root)) {
    return core::fail(core::Error("published folder " + core::quote(root) +
                                  " must be an absolute path without blanks, quotes, \"$\", \";\", \"#\" or braces"));
  }
  // The game-file query is matched against its raw text and used only when it is a digest in
  // the exact form objects are named by; anything else is served by path, so no file name is
  // ever built from what a client sent.
  return fmt::format(
      R"(server {{
{1}  root {0};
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
{2}
  # Nothing else of the folder (history, temporaries) is served.
  location / {{
    return 404;
  }}
}}
)",
      root, *head, storedByDigest());
}

core::Result<std::string> nginxCachingFront(const std::string& upstream, const std::string& listen,
                                            const std::string& cacheDir, const std::optional<NginxTls>& tls) {
  auto head = listenLines(listen, tls);
  if (!head) return core::fail(head.error());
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
  // and the key is the path alone. Envelopes are kept only to be served while the store fails:
  // a cached envelope served otherwise would hold players on an old release.
  return fmt::format(
      R"(proxy_cache_path {2} levels=1:2 keys_zone=vy_objects:16m max_size=100g inactive=365d use_temp_path=off;

# A player whose copy of an object did not match its signed hash asks once more with
# "Cache-Control: no-cache": that request takes the object from upstream again and replaces the
# cached copy. Only so often, or any client could make the front a relay of the store: once a
# minute an object, and over all objects ten at once, then one every ten seconds; past that the
# cached copy is served as to anyone.
map $http_cache_control $vy_refresh {{
  "~*no-cache" 1;
  default "";
}}
map "$vy_refresh$arg_sha256" $vy_refresh_uri {{
  "~^1([0-9a-f]{{64}})$" /refresh/$1;
  default "";
}}
map $uri $vy_refreshed_object {{
  "~^/refresh/([0-9a-f]{{64}})$" /objects/$1;
  default "";
}}
limit_req_zone $uri zone=vy_refresh_object:1m rate=1r/m;
limit_req_zone vy zone=vy_refresh_all:1m rate=6r/m;

server {{
{1}  gzip off;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_intercept_errors off;

  # Signed envelopes and key documents change in place: always asked for again (never read
  # from the cache), but every good answer is kept, and that last copy is served only while the
  # store fails. It is signed and launchers refuse anything older than what they took, so the
  # worst it can do is hold players on the release before.
  location ^~ /v1/ {{
    proxy_pass {0}/v1/;
    proxy_cache vy_objects;
    proxy_cache_key $uri;
    proxy_cache_bypass 1;
    proxy_cache_valid 200 365d;
    proxy_ignore_headers Cache-Control Expires Set-Cookie;
    proxy_intercept_errors on;
    error_page 500 502 503 504 = @vy_last_envelope;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "no-cache" always;
  }}

  # The kept copy alone: a path never answered well before gets the error (nothing listens on
  # port 1).
  location @vy_last_envelope {{
    proxy_pass http://127.0.0.1:1;
    proxy_cache vy_objects;
    proxy_cache_key $uri;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "no-cache" always;
  }}

  # Game files by path; with a sha256 query that names an object exactly, that object, so a
  # client still fetching an older release gets that release's files, from the cache.
  location ^~ /files/ {{
    if ($vy_refresh_uri) {{
      rewrite ^ $vy_refresh_uri? last;
    }}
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

  # An object asked for again past the cache (above): fetched anew and stored over the old copy.
  location ^~ /refresh/ {{
    internal;
    limit_req zone=vy_refresh_object;
    limit_req zone=vy_refresh_all burst=10 nodelay;
    limit_req_status 429;
    limit_req_log_level warn;
    error_page 429 = $vy_refreshed_object;
    proxy_pass {0}/objects/;
    proxy_cache vy_objects;
    proxy_cache_key $vy_refreshed_object;
    proxy_cache_bypass 1;
    proxy_cache_valid 200 365d;
    proxy_ignore_headers Cache-Control Expires Set-Cookie;
    proxy_hide_header Cache-Control;
    add_header Cache-Control "public, max-age=31536000, immutable" always;
    add_header X-Cache-Status $upstream_cache_status always;
  }}

  # Pieces and piece indexes of delta updates: named by their digest like objects, cached the
  # same way, and passed on as stored (never compressed on the way: the length of a stored
  # piece tells the launcher how to read it). A location's own proxy_set_header replaces the
  # server's, so Connection is set again.
{3}
  location / {{
    return 404;
  }}
}}
)",
      up, *head, cacheDir, cachedByDigest(up));
}

}  // namespace vy::sign
