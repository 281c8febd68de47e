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
#include "support/paths.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::LocalHttp;

struct Seen {
  std::string method;
  std::string body;
  HttpHeaders headers;  // as httplib reports them, without its own REMOTE_/LOCAL_ entries
  int remote_port = 0;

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

// A port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Accepts one connection, keeps the request head exactly as sent, answers 204 and closes.
class RawCapture {
 public:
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
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      head_ = head_.substr(0, head_.find("\r\n\r\n") + 4);
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    });
  }
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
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
  HttpClient client(false);
  for (const auto& c : cases) {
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
    EXPECT_EQ(capture.head(), std::string(c.method) + " /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(capture.port()) + "\r\n" + c.expected);
  }
}

class HttpTransport : public ::testing::Test {
 protected:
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
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      res.set_header("X-Dup", "first");
      res.set_header("X-Dup", "second");
      res.set_content("hello", "text/plain");
    };
    s.Get("/echo", record);
    s.Post("/echo", record);
    s.Put("/echo", record);
    s.Delete("/echo", record);
    s.Get(R"(/redir/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_header("X-Final", "yes");
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/redir/" + std::to_string(left - 1));
      res.set_header("X-Hop", std::to_string(left));
      res.set_content("moved", "text/plain");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/hostname");
    });
    int dead = closed_port();
    s.Get("/to-closed", [dead](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(dead) + "/");
    });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            std::string chunk(64 * 1024, 'e');
            endless_sent_ += chunk.size();
            return !stopping_ && sink.write(chunk.data(), chunk.size());
          });
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Promises 100 bytes, sends 10, then drops the connection.
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("first", 5);
            for (int i = 0; i < 300 && !stopping_; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sink.done();
            return true;
          });
    });
    s.set_keep_alive_max_count(1000);
    server_.start();
  }

  void TearDown() override { stopping_ = true; }

  std::string url(const std::string& path) const { return server_.url() + path; }

  HttpRequest get(const std::string& path) const {
    HttpRequest r;
    r.url = url(path);
    r.connect_timeout = seconds(5);
    r.overall_timeout = seconds(20);
    return r;
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> endless_sent_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  LocalHttp server_;
};

TEST_F(HttpTransport, SendsMethodAndBody) {
  HttpClient client(false);
  HttpRequest put = get("/echo");
  put.method = "PUT";
  put.body = std::string("a\0b", 3);
  auto r = client.send(put);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].body, std::string("a\0b", 3));
}

TEST_F(HttpTransport, RefusesHeadersAndMethodsThatWouldSplitTheRequest) {
  HttpClient client(false);
  for (HttpHeaders bad :
       {HttpHeaders{{"X-A", "1\r\nX-Injected: 2"}}, HttpHeaders{{"Bad Name", "1"}},
        HttpHeaders{{"", "1"}}, HttpHeaders{{"X:Y", "1"}}}) {
    HttpRequest r = get("/echo");
    r.headers = bad;
    auto result = client.send(r);
    EXPECT_FALSE(result.ok()) << bad[0].first;
  }
  for (const char* method : {"GET /x HTTP/1.1\r\nX:", "", "GE T"}) {
    HttpRequest r = get("/echo");
    r.method = method;
    EXPECT_FALSE(client.send(r).ok()) << method;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTransport, FollowsRedirectsAndReportsOnlyTheFinalResponse) {
  HttpClient client(false);
  auto r = client.send(get("/redir/2"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->final_url, url("/redir/0"));
  bool hop = false, final_header = false;
  std::vector<std::string> dups;
  for (const auto& [name, value] : r->headers) {
    if (name == "X-Hop") hop = true;
    if (name == "X-Final") final_header = true;
  }
  EXPECT_FALSE(hop);
  EXPECT_TRUE(final_header);

  // Duplicate names are all kept, in the order received.
  auto echo = client.send(get("/echo"));
  ASSERT_TRUE(echo.ok());
  for (const auto& [name, value] : echo->headers)
    if (name == "X-Dup") dups.push_back(value);
  EXPECT_EQ(dups, (std::vector<std::string>{"first", "second"}));
}

TEST_F(HttpTransport, RedirectLimit) {
  struct Case {
    int chain;
    long max_redirects;
    bool ok;
    long status;
    const char* body;
  } cases[] = {
      {5, 5, true, 200, "arrived"},
      {6, 5, false, 0, ""},
      {1, 0, true, 302, "moved"},  // not followed: the 3xx itself comes back
  };
  HttpClient client(false);
  for (const auto& c : cases) {
    std::string path = "/redir/" + std::to_string(c.chain);
    HttpRequest r = get(path);
    r.max_redirects = c.max_redirects;
    auto result = client.send(r);
    ASSERT_EQ(result.ok(), c.ok) << path << " max " << c.max_redirects;
    if (!c.ok) {
      EXPECT_FALSE(result.error().empty());
      continue;
    }
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    if (c.status == 302) {
      EXPECT_EQ(result->final_url, url(path));
      bool location = false;
      for (const auto& h : result->headers) location |= h.first == "Location";
      EXPECT_TRUE(location);
    }
  }
}

TEST_F(HttpTransport, SpeaksOnlyHttpAndHttps) {
  HttpClient client(false);
  for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    HttpRequest r = get("");
    r.url = target;
    auto result = client.send(r);
    EXPECT_FALSE(result.ok()) << target;
  }
  auto redirected = client.send(get("/to-file"));
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().find("file"), std::string::npos) << redirected.error();
}

TEST_F(HttpTransport, NoResponseIsAFailureEvenAfterARedirect) {
  HttpClient client(false);
  HttpRequest refused = get("");
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto r = client.send(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  // The 302 arrived, but the response it leads to never did.
  auto via = client.send(get("/to-closed"));
  EXPECT_FALSE(via.ok());
}

TEST_F(HttpTransport, BodyLimit) {
  HttpClient client(false);
  struct Case {
    const char* path;
    uint64_t limit;
    bool over;
    size_t kept;
  } cases[] = {
      {"/bytes/10", 10, false, 10},
      {"/bytes/11", 10, true, 11},
      {"/bytes/0", 1, false, 0},
      {"/bytes/300000", 100000, true, 100001},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(c.path);
    r.body_limit = c.limit;
    auto result = client.send(r);
    ASSERT_TRUE(result.ok()) << c.path << ": " << result.error();
    EXPECT_EQ(result->body_over_limit, c.over) << c.path;
    EXPECT_EQ(result->body.size(), c.kept) << c.path;
    EXPECT_FALSE(result->body_error) << c.path;
  }
}

TEST_F(HttpTransport, EndlessBodyStopsJustPastTheLimit) {
  HttpClient client(false);
  HttpRequest r = get("/endless");
  r.body_limit = 1 << 20;
  auto result = client.send(r);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->body_over_limit);
  EXPECT_EQ(result->body.size(), (1u << 20) + 1);
  EXPECT_FALSE(result->body_error);
}

TEST_F(HttpTransport, BrokenBodyAfterTheHeadIsABodyError) {
  HttpClient client(false);
  auto r = client.send(get("/short"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_FALSE(r->body_error->empty());
  EXPECT_EQ(r->body, "0123456789");

  // The overall limit expiring while the body arrives is a body error too.
  HttpRequest stall = get("/stall");
  stall.overall_timeout = seconds(1);
  auto s = client.send(stall);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->status, 200);
  EXPECT_TRUE(s->body_error);
  EXPECT_EQ(s->body, "first");
}

TEST_F(HttpTransport, StallLimits) {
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
  write.body = std::string(64 << 20, 'w');
  write.write_timeout = seconds(1);
  write.read_timeout = seconds(60);
  auto w = client.send(write);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("Write timed out"), std::string::npos) << w.error();
}

TEST_F(HttpTransport, ProxyEnvironmentIsIgnored) {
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
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(proxied, 0);
}

TEST_F(HttpTransport, PooledClientReusesConnectionsAcrossThreads) {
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

TEST(AppendQuery, FormEncodesPairsAfterAnExistingQuery) {
  struct Case {
    const char* url;
    HttpHeaders pairs;
    const char* expected;
  } cases[] = {
      {"http://h.test/p?z=0", {{"a", "x y"}, {"b", "1"}}, "http://h.test/p?z=0&a=x+y&b=1"},
      {"http://h.test/p", {{"a", "1"}}, "http://h.test/p?a=1"},
      {"http://h.test", {{"k", "v"}}, "http://h.test/?k=v"},
      {"http://h.test/p#frag", {{"a", "1"}}, "http://h.test/p?a=1#frag"},
      {"http://h.test/p", {{"a=b&c", "1+2/è~*"}}, "http://h.test/p?a%3Db%26c=1%2B2%2F%C3%A8%7E*"},
      {"http://h.test/p", {{"", ""}}, "http://h.test/p?="},
      {"http://h.test/p?", {{"a", "1"}}, "http://h.test/p?a=1"},
      {"http://h.test/p?x", {}, "http://h.test/p?x"},
  };
  for (const auto& c : cases) {
    auto r = append_query(c.url, c.pairs);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.url;
  }
  EXPECT_FALSE(append_query("not a url", {{"a", "1"}}).ok());
}

}  // namespace
}  // namespace quillon
