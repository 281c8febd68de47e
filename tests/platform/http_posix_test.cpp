/*
 * Exercises the POSIX HttpClient against four kinds of local peer: a raw one-connection socket
 * that keeps the request head byte for byte, an httplib fixture that logs each request with its
 * client port, a listener that never answers, and a TLS server with a self-signed certificate.
 * RawCapture's worker thread must finish before head() is read, so each case gets its own capture
 * and reads it only after send returns. The fixture's handler appends to seen_ under mu_ on server
 * threads, and tests read copies through seen().
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/local_http.h"
#include "support/loopback_server.h"
#include "support/paths.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::LocalHttp;

// One request as the fixture's handler recorded it. remote_port is the client's port, so equal
// ports across requests mean they shared one connection.
struct Seen {
  std::string method;
  std::string body;
  HttpHeaders headers;  // as httplib reports them, without its own REMOTE_/LOCAL_ entries
  int remote_port = 0;

  // Header names are matched without regard to case. The first matching entry decides.
  bool has(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
  std::string get(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "<none>";
  }
};

// Accepts one connection, keeps the request head exactly as sent, answers 204 and closes.
class RawCapture {
 public:
  // sin_port is left zero, so bind takes any free port and getsockname reads it back. The thread
  // starts here, so the socket is already listening before url() is handed to a client.
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // The destructor's shutdown makes a blocked accept fail, so the thread returns even if no
      // client ever connected.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // A single read can bring the head and some body bytes together, so reading stops at the
      // first blank line and the surplus is cut off below.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      // Drops any body bytes read past the head, such as part of the 2048-byte POST body, so
      // head() holds only the head.
      head_ = head_.substr(0, head_.find("\r\n\r\n") + 4);
      // A 204 with Connection: close and no body lets the client finish without waiting for
      // content. sizeof reply - 1 leaves out the terminating NUL.
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a pending accept, so the join cannot hang when no
  // request arrived.
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Joins the worker first, so head_ is complete and no longer being written when it is returned.
  std::string head() {
    thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST(HttpRequestHead, CarriesOnlyTheGivenHeadersBesidesTheProtocolOnes) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    HttpHeaders headers;
    std::string expected;  // after the Host line
  } cases[] = {
      {"POST",
       std::string(2048, 'b'),
       {{"X-One", "1"}, {"X-Empty", ""}},
       "Accept: */*\r\nX-One: 1\r\nX-Empty:\r\nContent-Length: 2048\r\n\r\n"},
      {"PATCH",
       std::string("{}"),
       {{"content-type", "application/json"}},
       "Accept: */*\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"GET", std::nullopt, {{"Accept", "text/html"}}, "Accept: text/html\r\n\r\n"},
      {"POST", std::nullopt, {}, "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", std::nullopt, {}, "Accept: */*\r\n\r\n"},
  };
  // The pooling test below shows that a client built with false opens a new connection for each
  // send.
  HttpClient client(false);
  for (const auto& c : cases) {
    // A capture accepts only one connection, so each case needs a fresh one.
    RawCapture capture;
    HttpRequest r;
    r.method = c.method;
    r.url = capture.url() + "/p?q=1";
    r.body = c.body;
    r.headers = c.headers;
    r.overall_timeout = seconds(10);
    auto result = client.send(r);
    ASSERT_TRUE(result.ok()) << c.method << ": " << result.error();
    EXPECT_EQ(result->status, 204);
    // The request line carries the path and query as given, and Host carries the numeric port.
    EXPECT_EQ(capture.head(), std::string(c.method) + " /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(capture.port()) + "\r\n" + c.expected);
  }
}

// libcurl specifics: its error texts, the proxy environment, connection reuse.
class CurlTransport : public ::testing::Test {
 protected:
  // One recording handler serves all four methods on /echo. Entries beginning with REMOTE_ or
  // LOCAL_ are skipped because httplib puts its own connection details into req.headers. The
  // keep-alive count of 1000 keeps connections open across the 60 threaded requests.
  void SetUp() override {
    auto& s = server_.http();
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      seen.method = req.method;
      seen.body = req.body;
      seen.remote_port = req.remote_port;
      for (const auto& [name, value] : req.headers)
        if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0)
          seen.headers.emplace_back(name, value);
      {
        // The handler runs on server threads while the test thread may be reading through seen().
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      res.set_content("hello", "text/plain");
    };
    s.Get("/echo", record);
    s.Post("/echo", record);
    s.Put("/echo", record);
    s.Delete("/echo", record);
    s.set_keep_alive_max_count(1000);
    server_.start();
  }

  std::string url(const std::string& path) const { return server_.url() + path; }

  // The limits are generous, so only the limit under test can end a request.
  HttpRequest get(const std::string& path) const {
    HttpRequest r;
    r.url = url(path);
    r.connect_timeout = seconds(5);
    r.overall_timeout = seconds(20);
    return r;
  }

  // Returns a copy taken under the lock, so callers can iterate it while the server goes on
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared after mu_ and seen_, so it is destroyed before the state its handler writes to.
  LocalHttp server_;
};

// The silent listener accepts the connection but never replies. Finishing in under 10 s shows the
// 1 s read limit ended the request, not the 20 s overall limit.
TEST_F(CurlTransport, StallLimits) {
  testing::SilentListener silent;
  HttpClient client(false);

  // Connected, request sent, no answer ever: the read limit ends it.
  HttpRequest read = get("");
  read.url = silent.url() + "/";
  read.read_timeout = seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(read);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Read timed out"), std::string::npos) << r.error();
  EXPECT_LT(elapsed, seconds(10));

  // A body that the peer never takes in: the write limit ends it.
  HttpRequest write = get("");
  write.url = silent.url() + "/";
  write.method = "POST";
  // A 64 MiB body is more than the socket buffers hold, so sending blocks on a peer that never
  // reads. read_timeout is 60 s so that only the write limit can fire.
  write.body = std::string(64 << 20, 'w');
  write.write_timeout = seconds(1);
  write.read_timeout = seconds(60);
  auto w = client.send(write);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("Write timed out"), std::string::npos) << w.error();
}

// All six spellings are set, so whichever one the library consults points at the proxy. A body of
// "hello" and a proxy count of zero show the request went direct.
TEST_F(CurlTransport, ProxyEnvironmentIsIgnored) {
  LocalHttp proxy;
  std::atomic<int> proxied{0};
  proxy.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("proxy", "text/plain");
  });
  proxy.start();
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const char* n : names) setenv(n, proxy.url().c_str(), 1);
  HttpClient client(false);
  auto r = client.send(get("/echo"));
  // The variables are removed before any ASSERT can return early, so a failure does not leave them
  // set for later tests.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(proxied, 0);
}

// The block destroys both clients before seen() is read. Because the sends run in sequence,
// entries 0–2 come from the pooled client and 3–5 from the fresh one.
TEST_F(CurlTransport, PooledClientReusesConnectionsAcrossThreads) {
  {
    HttpClient pooled(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pooled.send(get("/echo")).ok());
    HttpClient fresh(false);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.send(get("/echo")).ok());
  }
  auto calls = seen();
  ASSERT_EQ(calls.size(), 6u);
  std::set<int> pooled_ports, fresh_ports;
  for (int i = 0; i < 3; ++i) pooled_ports.insert(calls[i].remote_port);
  for (int i = 3; i < 6; ++i) fresh_ports.insert(calls[i].remote_port);
  EXPECT_EQ(pooled_ports.size(), 1u);
  EXPECT_EQ(fresh_ports.size(), 3u);

  // Six threads with ten requests each: all 60 must succeed with the handler's body.
  HttpClient shared(true);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = shared.send(get("/echo"));
        if (r.ok() && r->status == 200 && r->body == "hello") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 60);
  std::set<int> ports;
  calls = seen();
  for (size_t i = 6; i < calls.size(); ++i) ports.insert(calls[i].remote_port);
  EXPECT_LE(ports.size(), 6u);  // at most one connection per handle in use at once
}

// served stays zero only if the handshake fails before any request reaches the handler, and the
// error text must name the certificate.
TEST(HttpTls, SelfSignedCertificateIsRefused) {
  std::string dir = testing::make_temp_dir(), cert, key;
  ASSERT_TRUE(testing::make_self_signed_cert(dir, &cert, &key));
  LocalHttp server(cert, key);
  std::atomic<int> served{0};
  server.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  server.start();
  HttpClient client(false);
  HttpRequest r;
  r.url = "https://localhost:" + std::to_string(server.port()) + "/";
  r.connect_timeout = seconds(5);
  r.overall_timeout = seconds(10);
  auto result = client.send(r);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  EXPECT_EQ(served, 0);
}

}  // namespace
}  // namespace quillon
