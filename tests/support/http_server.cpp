#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace vy::test {
namespace {

constexpr size_t kPiece = 16 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first byte of "bytes=N-" or "bytes=N-M"; -1 for anything else.
long long rangeStart(const std::string& v) {
  if (!v.starts_with("bytes=")) return -1;
  long long n = 0;
  std::size_t i = 6;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) n = n * 10 + (v[i] - '0');
  return i > 6 && i < v.size() && v[i] == '-' ? n : -1;
}

void answerRange(const std::string& header, Reply& reply) {
  const long long from = rangeStart(header);
  const auto size = static_cast<long long>(reply.Body.size());
  if (from < 0 || reply.Range == RangeAnswer::Ignore) return;
  const auto partial = [&](long long first, long long last, long long total, std::string body) {
    reply.Status = 206;
    reply.Headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    reply.Body = std::move(body);
  };
  if (reply.Range == RangeAnswer::NotSatisfiable || from >= size) {
    reply.Status = 416;
    reply.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    reply.Body.clear();
    return;
  }
  const auto rest = [&](long long at) { return reply.Body.substr(static_cast<std::size_t>(at)); };
  switch (reply.Range) {
    case RangeAnswer::OtherStart: {
      const long long at = from > 0 ? from - 1 : 0;
      partial(at, size - 1, size, rest(at));
      break;
    }
    case RangeAnswer::OtherLength:
      partial(from, size - 2, size, rest(from).substr(0, static_cast<std::size_t>(size - 1 - from)));
      break;
    case RangeAnswer::LargerTotal:
      partial(from, size, size + 1, rest(from) + "X");
      break;
    case RangeAnswer::Encoded:
      partial(from, size - 1, size, rest(from));
      reply.Form = BodyForm::Gzip;
      break;
    default:
      partial(from, size - 1, size, rest(from));
      break;
  }
}

}  // namespace

std::string SeenRequest::header(std::string_view lowerName) const {
  auto it = Headers.find(std::string(lowerName));
  return it == Headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(Options opts) {
  if (opts.Tls != nullptr) {
    auto tls = std::make_unique<httplib::SSLServer>(opts.Tls->cert.get(), opts.Tls->key.get());
    if (!tls->is_valid()) throw std::runtime_error("test server: bad TLS identity");
    server_ = std::move(tls);
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (opts.Threads > 0) {
    server_->new_task_queue = [n = static_cast<std::size_t>(opts.Threads)] { return new httplib::ThreadPool(n); };
  }
  // Short, so that stopping never waits long on a client's idle connection.
  server_->set_keep_alive_timeout(1);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::unique_lock lock(mu_);
      SeenRequest seen;
      seen.Method = req.method;
      seen.Path = req.path;
      seen.Target = req.target;
      seen.RemotePort = req.remote_port;
      if (auto q = req.target.find('?'); q != std::string::npos) seen.Query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) seen.Headers.emplace(lower(k), v);
      seen_.push_back(std::move(seen));
      auto it = routes_.find(req.path);
      reply = it != routes_.end() ? it->second : status(404, "not found");
      if (reply.StallBeforeHeaders.count() > 0) {
        stopCv_.wait_for(lock, reply.StallBeforeHeaders, [this] { return stopping_; });
      }
    }
    // Ranges are answered here, as the reply says, never by the library.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (const auto range = req.headers.find("Range");
        range != req.headers.end() && reply.Status == 200 && reply.Form == BodyForm::Length && reply.FillTo == 0) {
      answerRange(range->second, reply);
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k.c_str(), v);
    if (!reply.Location.empty()) res.set_header("Location", reply.Location);
    bool gz = reply.Form == BodyForm::Gzip || reply.Form == BodyForm::GzipChunked;
    bool chunked = reply.Form == BodyForm::Chunked || reply.Form == BodyForm::GzipChunked;
    auto body = std::make_shared<std::string>(gz ? gzipBytes(reply.Body) : std::move(reply.Body));
    if (gz) res.set_header("Content-Encoding", "gzip");
    const size_t size = std::max(body->size(), gz ? 0 : reply.FillTo);
    bool cutting = reply.CutAfter >= 0 && static_cast<size_t>(reply.CutAfter) < size;
    size_t end = cutting ? static_cast<size_t>(reply.CutAfter) : size;
    const bool paced = reply.StallAfterHeaders.count() > 0 || reply.PieceDelay.count() > 0 || reply.PieceBytes > 0 ||
                       size > body->size();
    // Bytes [offset, offset + n) of the body and its filler.
    auto emit = [this, body, path = req.path](size_t offset, size_t n, httplib::DataSink& sink) {
      static const std::string filler(kPiece, 'A');
      while (n > 0) {
        const bool inBody = offset < body->size();
        const size_t k = std::min(n, inBody ? body->size() - offset : filler.size());
        if (!sink.write(inBody ? body->data() + offset : filler.data(), k)) return false;
        {
          std::lock_guard lock(mu_);
          sent_[path] += static_cast<std::int64_t>(k);
        }
        offset += k;
        n -= k;
      }
      return true;
    };
    const size_t piece = reply.PieceBytes > 0 ? reply.PieceBytes : kPiece;
    // Whether the next piece may go out: the stall after the headers (which ends the body)
    // comes before the first one, a trickle's hold-back before each.
    auto pace = [this, stall = reply.StallAfterHeaders, delay = reply.PieceDelay](size_t offset) {
      if (offset == 0 && stall.count() > 0) {
        (void)holdFor(stall);
        return false;
      }
      return delay.count() == 0 || holdFor(delay);
    };
    const char* type = "application/octet-stream";
    if (chunked) {
      res.set_chunked_content_provider(type, [emit, end, cutting, piece, pace](size_t offset, httplib::DataSink& sink) {
        if (!pace(offset)) return false;
        size_t stop = std::min(offset + piece, end);
        if (offset < stop && !emit(offset, stop - offset, sink)) return false;
        if (stop >= end) {
          if (cutting) return false;
          sink.done();
        }
        return true;
      });
    } else if (cutting || paced) {
      res.set_content_provider(size, type,
                               [emit, end, piece, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= end || !pace(offset)) return false;
                                 size_t n = std::min({length, piece, end - offset});
                                 return emit(offset, n, sink);
                               });
    } else {
      {
        std::lock_guard lock(mu_);
        sent_[req.path] += static_cast<std::int64_t>(body->size());
      }
      res.set_content(*body, type);
    }
  });
  // The library's default sets SO_REUSEPORT alone, whose closed connections then keep a fixed
  // port from any server that sets SO_REUSEADDR (nginx) for a minute, and the other way round.
  int listening = -1;
  server_->set_socket_options([&listening](socket_t sock) {
    listening = sock;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  if (opts.Port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", opts.Port)) {
    port_ = opts.Port;
  }
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
  // The library listens with a backlog of 5: a proxy that opens dozens of connections at once
  // would see the rest retried a second later by TCP. Listening again only raises it.
  if (listening >= 0) ::listen(listening, 1024);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a server stopped right after it was
  // made would otherwise block in accept() for ever.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) throw std::runtime_error("test server: did not start");
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool HttpServer::holdFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

std::string HttpServer::url(std::string_view host) const {
  return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_);
}

void HttpServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t HttpServer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.Path == path; }));
}

std::int64_t HttpServer::sent(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closedPort: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closedPort: bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string gzipBytes(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: init");
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate");
  out.resize(z.total_out);
  return out;
}

std::string gzipZeros(std::size_t n) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: init");
  }
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(1 << 16, '\0');
  std::size_t left = n;
  int rc = Z_OK;
  do {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate");
  return out;
}

}  // namespace vy::test
