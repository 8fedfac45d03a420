// Test-only: nginx started on loopback with a full configuration around a given server block,
// stopped when the object goes. Not thread-safe (one test owns one server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vy::test {

// A connected socket to 127.0.0.1:port, or -1 when nobody answers.
inline int connectTo(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  ::close(s);
  return -1;
}

struct NginxOptions {
  // The server block listens with TLS (nginx-config --tls-cert/--tls-key): url() is https.
  bool https = false;
  // Every request a line in work/access.log: "<protocol> <connection serial> <status> <uri>".
  bool accessLog = false;
  // Client and upstream connections together.
  int workerConnections = 1024;
};

// One line of the access log.
struct NginxRequest {
  std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
  std::string connection;
  int status = 0;
  std::string uri;
};

class Nginx {
 public:
  // work is a folder of the test's own for the configuration, logs and temporary files.
  Nginx(const std::string& work, const std::string& serverBlock, int port, NginxOptions opts = {})
      : port_(port), opts_(opts), log_(work + "/access.log") {
    std::filesystem::create_directories(work + "/tmp");
    const std::string conf = work + "/nginx.conf";
    // As root, workers would otherwise run as nobody and could not read the test's folders.
    writeFile(conf, std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes 1;\n" +
                        "pid " + work + "/nginx.pid;\nerror_log " + work + "/error.log warn;\n" +
                        "events { worker_connections " + std::to_string(opts.workerConnections) + "; }\nhttp {\n" +
                        (opts.accessLog ? "  log_format vy '$server_protocol $connection $status $request_uri';\n"
                                          "  access_log " +
                                              log_ + " vy;\n"
                                        : "  access_log off;\n") +
                        "  client_body_temp_path " + work + "/tmp/body;\n  proxy_temp_path " + work +
                        "/tmp/proxy;\n  fastcgi_temp_path " + work + "/tmp/fastcgi;\n  uwsgi_temp_path " + work +
                        "/tmp/uwsgi;\n  scgi_temp_path " + work + "/tmp/scgi;\n" + serverBlock + "}\n");
    std::vector<std::string> args = {"nginx", "-p", work, "-c", conf, "-e", work + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ != 0 && i < 200; ++i) {
      if (const int s = connectTo(port_); s >= 0) {
        ::close(s);
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up_ && std::filesystem::exists(work + "/error.log")) error_ = readFile(work + "/error.log");
  }
  ~Nginx() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] bool up() const { return up_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string url() const {
    return (opts_.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  // The requests served so far, in order (with NginxOptions::accessLog).
  [[nodiscard]] std::vector<NginxRequest> requests() const {
    std::vector<NginxRequest> out;
    if (!std::filesystem::exists(log_)) return out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      NginxRequest r;
      fields >> r.protocol >> r.connection >> r.status >> r.uri;
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  pid_t pid_ = 0;
  int port_;
  NginxOptions opts_;
  std::string log_;
  bool up_ = false;
  std::string error_;
};

}  // namespace vy::test
