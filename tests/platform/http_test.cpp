// The transport's behaviour that every backend shares, against a loopback server.
#include "platform/http.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackSend;

// The number after `prefix` in `path`, or -1.
long number_after(const std::string& path, const std::string& prefix) {
  // The prefix must sit at the very start of path. strtol reads only the leading digits, so
  // "/redir/2" gives 2, and a non-numeric rest gives 0.
  if (path.rfind(prefix, 0) != 0) return -1;
  return std::strtol(path.c_str() + prefix.size(), nullptr, 10);
}

class HttpTransport : public ::testing::Test {
 protected:
  // Routes by path. Only /echo is recorded in seen_, and it answers with two headers of the same
  // name to test ordering.
  LoopbackResponse route(const LoopbackRequest& req) {
    LoopbackResponse res;
    if (req.path == "/echo") {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
      res.body = "hello";
      res.headers = {{"X-Dup", "first"}, {"X-Dup", "second"}};
    } else if (long left = number_after(req.path, "/redir/"); left >= 0) {
      if (left == 0) {
        res.headers = {{"X-Final", "yes"}};
        res.body = "arrived";
      } else {
        res.status = 302;
        res.headers = {{"Location", "/redir/" + std::to_string(left - 1)},
                       {"X-Hop", std::to_string(left)}};
        res.body = "moved";
      }
    } else if (req.path == "/to-file") {
      res.status = 302;
      // Points a redirect at the file scheme, so the scheme check must also apply to redirect
      // targets, not only to the first URL.
      res.headers = {{"Location", "file:///etc/hostname"}};
    } else if (req.path == "/to-closed") {
      res.status = 302;
      // dead_ is a port where nothing listens: the redirect itself succeeds, but its target
      // refuses the connection.
      res.headers = {{"Location", "http://127.0.0.1:" + std::to_string(dead_) + "/"}};
    } else if (long n = number_after(req.path, "/bytes/"); n >= 0) {
      res.content_type = "application/octet-stream";
      res.body.assign(static_cast<size_t>(n), 'x');
    } else if (req.path == "/endless") {
      // The head has no Content-Length, so the body ends only when the connection closes. Chunks
      // of 64 KiB go out until send fails, which is when the client stops reading.
      res.raw = [](const LoopbackSend& send) {
        if (!send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")) return;
        std::string chunk(64 * 1024, 'e');
        while (send(chunk)) {
        }
      };
    } else if (req.path == "/short") {
      // Promises 100 bytes, sends 10, then drops the connection.
      res.raw = [](const LoopbackSend& send) {
        send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      };
    } else if (req.path == "/stall") {
      // Sends the head and the first bytes, then nothing for three seconds.
      res.raw = [](const LoopbackSend& send) {
        if (!send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst")) return;
        // Sends nothing for up to 300 × 10 ms, about 3 s, and stops early once send fails.
        for (int i = 0; i < 300 && send(""); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
    } else {
      res.status = 404;
    }
    return res;
  }

  std::string url(const std::string& path) const { return server_.url() + path; }

  HttpRequest get(const std::string& path) const {
    HttpRequest r;
    r.url = url(path);
    r.connect_timeout = seconds(5);
    r.overall_timeout = seconds(20);
    return r;
  }

  std::vector<LoopbackRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<LoopbackRequest> seen_;
  // Declared before server_, so the port is set before the server starts and route can read it
  // from server threads.
  int dead_ = testing::closed_port();
  // Declared last, so the server is built after the state route uses and destroyed before it.
  testing::LoopbackServer server_{[this](const LoopbackRequest& req) { return route(req); }};
};

// The 3-byte body has an embedded NUL, which must arrive intact. Only the caller's two headers are
// compared, since the transport adds its own.
TEST_F(HttpTransport, SendsMethodBodyAndHeaders) {
  HttpClient client(false);
  HttpRequest put = get("/echo");
  put.method = "PUT";
  put.body = std::string("a\0b", 3);
  put.headers = {{"X-One", "1"}, {"content-type", "application/json"}};
  auto r = client.send(put);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto calls = seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].body, std::string("a\0b", 3));
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& [name, value] : calls[0].headers)
    if (name == "X-One" || name == "content-type") given.emplace_back(name, value);
  EXPECT_EQ(given, put.headers);
}

// Covers a CRLF in a value, a space in a name, an empty name and a colon in a name; then a method
// with CRLF, an empty method and a method with a space. An empty seen() shows every case was
// refused before anything reached the server.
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

// The result reports only the last hop: its URL, its 200 and its headers. That is why no X-Hop
// from the intermediate 302s may appear.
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

// A chain of 5 fits a limit of 5, but 6 does not. A limit of 0 returns the first 302 itself, with
// its Location header and the request's own URL as final_url.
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
  // The error must mention the rejected scheme.
  EXPECT_NE(redirected.error().find("file"), std::string::npos) << redirected.error();
}

TEST_F(HttpTransport, NoResponseIsAFailureEvenAfterARedirect) {
  HttpClient client(false);
  HttpRequest refused = get("");
  refused.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  auto r = client.send(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  // The 302 arrived, but the response it leads to never did.
  auto via = client.send(get("/to-closed"));
  // A redirect whose target never answers fails as a whole instead of returning the 302.
  EXPECT_FALSE(via.ok());
}

// At most limit + 1 bytes are kept, and the extra byte is what marks overflow. /bytes/11 with
// limit 10 keeps 11 and is over; /bytes/300000 with limit 100000 keeps 100001. In every case the
// send still succeeds with no body error.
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

// With a 1 MiB limit, reading stops at 1048577 bytes instead of draining the endless stream, and
// stopping is not a body error.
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

// Once the head has arrived the send counts as successful: a truncated body is reported in
// body_error, and the 10 bytes that did arrive are kept.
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
  // The 1 s overall limit runs out during the 3 s stall, after "first" has arrived.
  stall.overall_timeout = seconds(1);
  auto s = client.send(stall);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->status, 200);
  EXPECT_TRUE(s->body_error);
  EXPECT_EQ(s->body, "first");
}

TEST_F(HttpTransport, ASilentPeerEndsAtTheReadLimit) {
  testing::SilentListener silent;
  HttpClient client(false);
  HttpRequest read = get("");
  read.url = silent.url() + "/";
  read.read_timeout = seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(read);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

// Pairs are form-encoded: a space becomes '+', and reserved characters and non-ASCII bytes are
// percent-encoded. A bare host gains "/", a fragment stays after the query, and a trailing "?"
// gets no "&". With no pairs the URL comes back unchanged; an unparsable URL fails.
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
