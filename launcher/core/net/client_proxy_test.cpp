// The asset client honours the standard proxy variables: a real tinyproxy on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

// Runs the asset client against loopback HTTP servers with a real tinyproxy process in between,
// and checks from the outside which route a request took. A test starts the proxy, routes a
// release on a server, sets proxy variables, and only then builds a client and fetches. For plain
// http the evidence is the Via header that the server received; for https, where the proxy can't
// touch the encrypted request, it is the CONNECT entry in the proxy's log. The proxy has to be
// stopped before its log can be relied on, above all when a test expects an entry to be absent.
extern char** environ;

namespace vy::core {
namespace {

using namespace nettest;
using test::HttpServer;
using test::ok;

const std::string kReleasePath = std::string("/v1/") + kChannel + "/release";

// Probes the port with a real TCP connect, so it turns true only once something is listening. If
// socket() fails, connect() on descriptor -1 fails too and the answer is false.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground on a free loopback port, its log in the test's folder.
class Tinyproxy {
 public:
  // Writes the configuration, spawns the process and waits until the port accepts. Nothing is
  // thrown on failure, so a test must assert running() before it relies on the proxy.
  explicit Tinyproxy(const test::TempDir& dir) : log_(dir / "tinyproxy.log") {
    port_ = test::closedPort();
    std::string conf = dir / "tinyproxy.conf";
    test::writeFile(
        conf, "Port " + std::to_string(port_) +
                  "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" + log_ +
                  "\"\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr are discarded; what the tests read comes from the LogFile set
    // above.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string bin = "/usr/bin/tinyproxy";
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and stop() can signal
    // and reap it.
    char* argv[] = {bin.data(), const_cast<char*>("-d"), const_cast<char*>("-c"), conf.data(), nullptr};
    // posix_spawn returns an error number and leaves the pid unspecified on failure; zero marks
    // that there is no child to wait for or kill.
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 100 times 20 ms, about two seconds, and leaves early once the port answers. If
    // the child dies at startup the loop simply runs out and running() reports false.
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Tinyproxy() { stop(); }
  // Its log is complete once it has ended.
  void stop() {
    // Resetting pid_ makes a second call harmless: a test may stop the proxy to read its log, and
    // the destructor then calls this again.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && accepts(port_); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string log() const { return test::readFile(log_); }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The proxy is a local of the test body, so it is stopped before dir_, which holds its
// configuration and log, is destroyed.
class ClientProxyTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;  // restores the variables this test sets
  test::TempDir dir_;
};

TEST_F(ClientProxyTest, HttpProxyFromTheEnvironmentIsUsed) {
  Tinyproxy proxy(dir_);
  ASSERT_TRUE(proxy.running()) << proxy.log();
  HttpServer server;
  server.serve(kReleasePath, ok(smallEnvelope()));
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  // A new client is built for each state of the environment, so the result doesn't depend on
  // whether the variables are read at construction or per request.
  auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
  ASSERT_TRUE(client);
  auto rel = (*client)->FetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].header("via").find("tinyproxy"), std::string::npos) << seen[0].header("via");

  // Without the variable the same request goes straight to the server.
  ::unsetenv("http_proxy");
  auto direct = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
  ASSERT_TRUE((*direct)->FetchRelease());
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("via"), "");
}

// Plain http takes its proxy from either spelling, the lower-case one first, and either
// spelling of the exclusion list keeps a host direct.
TEST_F(ClientProxyTest, PlainHttpProxyAndExclusionsInEitherCase) {
  Tinyproxy proxy(dir_);
  ASSERT_TRUE(proxy.running()) << proxy.log();
  HttpServer server;
  server.serve(kReleasePath, ok(smallEnvelope()));
  // Nothing listens here, so a client that picked this proxy would fail its fetch instead of
  // passing unnoticed.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closedPort());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  } cases[] = {
      {"lower case", {{"http_proxy", proxy.url()}}, true},
      {"upper case", {{"HTTP_PROXY", proxy.url()}}, true},
      {"lower case first", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", nowhere}}, true},
      {"empty lower case leaves the upper one", {{"http_proxy", ""}, {"HTTP_PROXY", proxy.url()}}, true},
      {"upper case excluded by NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"upper case excluded by no_proxy", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
      {"lower case excluded by NO_PROXY", {{"http_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"exclusion of another host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.invalid"}}, true},
      {"no variable", {}, false},
  };
  // The server's request list grows over all cases; exactly one more entry per case also rules out
  // a hidden repeat.
  size_t seenBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the http_proxy of the first case would still be set in the second, which would
    // then pass without HTTP_PROXY being read.
    env_.clear();
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
    ASSERT_TRUE(client);
    auto rel = (*client)->FetchRelease();
    ASSERT_TRUE(rel) << rel.error().text();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), seenBefore + 1);
    seenBefore = seen.size();
    EXPECT_EQ(seen.back().header("via").find("tinyproxy") != std::string::npos, c.viaProxy)
        << seen.back().header("via");
  }
}

// The plain-http variables never carry https: that stays with the https ones.
TEST_F(ClientProxyTest, HttpsIgnoresThePlainHttpVariables) {
  Tinyproxy proxy(dir_);
  ASSERT_TRUE(proxy.running()) << proxy.log();
  test::TestCA ca;
  auto realm = ca.issueServer("Brimwal Test Realm");
  HttpServer server(realm);
  server.serve(kReleasePath, ok(smallEnvelope()));
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ClientOptions opts;
  // The server's certificate comes from the test's own CA, so the client has to be given that CA
  // to complete the handshake.
  opts.extraCAFile = ca.writePem(dir_ / "ca.pem").string();
  auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10), opts);
  ASSERT_TRUE(client);
  auto rel = (*client)->FetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(server.count(kReleasePath), 1u);
  // Stopping first matters here: an entry not yet written would look the same as a request that
  // bypassed the proxy.
  proxy.stop();
  EXPECT_EQ(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << proxy.log();
}

TEST_F(ClientProxyTest, PinnedHttpsGoesThroughTheProxyTunnel) {
  Tinyproxy proxy(dir_);
  ASSERT_TRUE(proxy.running()) << proxy.log();
  test::TestCA ca;
  auto realm = ca.issueServer("Brimwal Test Realm");
  auto impostor = ca.issueServer("Brimwal Impostor");
  std::string caFile = ca.writePem(dir_ / "ca.pem").string();
  // Both certificates come from the same CA that the client is given, so it is the pin that tells
  // the two servers apart.
  HttpServer server(realm), wrong(impostor);
  server.serve(kReleasePath, ok(smallEnvelope()));
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ClientOptions opts;
  opts.extraCAFile = caFile;
  // The impostor is the first base and only the realm's key is pinned, so the fetch must reject
  // base 0 and succeed at base 1.
  auto client =
      Client::NewClient(wrong.url(), {server.url()}, kChannel, {realm.spkiSha256}, std::chrono::seconds(10), opts);
  ASSERT_TRUE(client);
  auto rel = (*client)->FetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ((*client)->activeIndex(), 1);
  EXPECT_EQ(server.count(kReleasePath), 1u);
  // The impostor was refused before an HTTP request was sent to it, so no path or header reached
  // it.
  EXPECT_TRUE(wrong.requests().empty());
  proxy.stop();
  std::string log = proxy.log();
  // Both tunnels must be in the log: the refused attempt went through the proxy as well, not just
  // the one that succeeded.
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(wrong.port())), std::string::npos) << log;
}

}  // namespace
}  // namespace vy::core
