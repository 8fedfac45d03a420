// The nginx server block that serves a published folder (see publish.h). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "launcher/core/errors/error.h"

namespace vy::sign {

// The certificate chain and private key (PEM files, absolute paths) of an HTTPS server block.
// With them the block listens with TLS 1.2/1.3 and HTTP/2 (offered by ALPN; HTTP/1.1 clients
// still work) and otherwise serves exactly what the plain block serves.
struct NginxTls {
  std::string cert;
  std::string key;
};

// root must be an absolute path; listen is what nginx's listen directive takes ("80",
// "127.0.0.1:8080", "[::]:80"). Texts that nginx would read as more than one value are refused.
[[nodiscard]] core::Result<std::string> nginxServerBlock(const std::string& root, const std::string& listen,
                                                         const std::optional<NginxTls>& tls = std::nullopt);

// A caching front for a published tree served by another HTTP server, such as an object store's
// public read URL (upstream, http or https, the tree's top). Objects are cached for a year in
// cacheDir (an absolute path); envelopes and files by path are never cached. The text starts with
// the proxy_cache_path directive, so it belongs in nginx's http block as a whole.
[[nodiscard]] core::Result<std::string> nginxCachingFront(const std::string& upstream, const std::string& listen,
                                                          const std::string& cacheDir,
                                                          const std::optional<NginxTls>& tls = std::nullopt);

}  // namespace vy::sign
