#include "tests/support/h2_front.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vy::test {
namespace {

std::string keyPem(evp_pkey_st* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    throw std::runtime_error("h2 front: cannot write the key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

H2Front::H2Front(const std::string& work, Options opts) : work_(work) {
  if (opts.Tls == nullptr) throw std::runtime_error("h2 front: no TLS identity");
  std::filesystem::create_directories(work_);
  writeFile(work_ + "/server.crt", opts.Tls->certPem);
  writeFile(work_ + "/server.key", keyPem(opts.Tls->key.get()));
  port_ = closedPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port_) + (opts.Http2 ? " ssl http2" : " ssl");
  std::string block = "  log_format vyconn '$connection $status $server_protocol $host $request_uri';\n";
  block += "  server {\n    listen " + listen + ";\n";
  block += "    ssl_certificate " + work_ + "/server.crt;\n    ssl_certificate_key " + work_ + "/server.key;\n";
  block += "    access_log " + work_ + "/access.log vyconn;\n";
  if (opts.KeepaliveRequests > 0) block += "    keepalive_requests " + std::to_string(opts.KeepaliveRequests) + ";\n";
  if (opts.MaxStreams > 0) block += "    http2_max_concurrent_streams " + std::to_string(opts.MaxStreams) + ";\n";
  block += opts.Locations;
  // Unbuffered both ways, so that the upstream's pace and faults reach the client as made.
  block += "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(opts.Upstream) +
           ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n"
           "      proxy_read_timeout 120s;\n    }\n  }\n";
  nginx_ = std::make_unique<Nginx>(work_ + "/nginx", block, port_);
}

std::vector<H2Front::Logged> H2Front::log() const {
  std::vector<Logged> out;
  const std::string path = work_ + "/access.log";
  if (!std::filesystem::exists(path)) return out;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Logged l;
    if (fields >> l.Connection >> l.Status >> l.Protocol >> l.Host >> l.Uri) out.push_back(std::move(l));
  }
  return out;
}

std::size_t H2Front::connections() const {
  std::set<long> seen;
  for (const Logged& l : log()) seen.insert(l.Connection);
  return seen.size();
}

}  // namespace vy::test
