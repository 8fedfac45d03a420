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
#include <string>
#include <thread>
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

class Nginx {
 public:
  // work is a folder of the test's own for the configuration, logs and temporary files.
  Nginx(const std::string& work, const std::string& serverBlock, int port) : port_(port) {
    std::filesystem::create_directories(work + "/tmp");
    const std::string conf = work + "/nginx.conf";
    // As root, workers would otherwise run as nobody and could not read the test's folders.
    writeFile(conf, std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes 1;\n" +
                        "pid " + work + "/nginx.pid;\nerror_log " + work + "/error.log warn;\n" +
                        "events { worker_connections 1024; }\nhttp {\n  access_log off;\n" +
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
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_;
  bool up_ = false;
  std::string error_;
};

}  // namespace vy::test
