/*
 * Tests the fuori module. parse_request turns a JSON object into a request with a trimmed url, an
 * upper-cased method and defaults for any wrongly typed member. charset_label and decode_body
 * choose a text decoding from Content-Type, and fetch sends the request and returns a JSON record
 * or an errore. The Fetch fixture runs a LocalHttp server with routes for redirects, an error
 * status, sized and typed bodies, a redirect to a file URL, and a slow head or body. page() stores
 * each request it serves under mu_ so that tests can compare what the server received.
 */
#include "fuori/fuori.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/local_http.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace quillon {
namespace {

using testing::LocalHttp;

Json parse(const char* text) {
  return Json::parse(text);
}

TEST(ParseRequest, MembersTypesAndDefaults) {
  // A url must be a string with something left after trimming; a missing url or a value that is
  // not an object gives no request.
  EXPECT_FALSE(parse_request(parse(R"({"url":"  \t "})")));
  EXPECT_FALSE(parse_request(parse(R"({"url":5})")));
  EXPECT_FALSE(parse_request(parse(R"({"metodo":"GET"})")));
  EXPECT_FALSE(parse_request(parse(R"("http://x.test/")")));

  auto bare = parse_request(parse(R"({"url":"  http://x.test/a  "})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, "http://x.test/a");
  EXPECT_EQ(bare->metodo, "GET");
  // The default limit is 5242880 bytes, which is 5 × 1024 × 1024.
  EXPECT_EQ(bare->timeout_s, 30u);
  EXPECT_EQ(bare->max_byte, 5242880u);
  EXPECT_TRUE(bare->segui_redirect);
  EXPECT_FALSE(bare->binario);
  EXPECT_FALSE(bare->corpo_json);
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_TRUE(bare->query.empty());

  // Only a positive whole number in range replaces timeout_s or max_byte. Zero, negatives, 2.5,
  // 10.0, 1e3, strings and a value past 64 bits all keep the defaults. The method is trimmed and
  // upper-cased, and becomes GET when empty or not a string. The two flags change only for JSON
  // booleans.
  struct Case {
    const char* members;  // added to {"url":"http://x.test/"}
    const char* metodo;
    uint64_t timeout_s;
    uint64_t max_byte;
    bool segui_redirect;
    bool binario;
  } cases[] = {
      {R"("metodo":" post ")", "POST", 30, 5242880, true, false},
      {R"("metodo":"")", "GET", 30, 5242880, true, false},
      {R"("metodo":5)", "GET", 30, 5242880, true, false},
      {R"("metodo":"patch")", "PATCH", 30, 5242880, true, false},
      {R"("timeout_s":0,"max_byte":-5)", "GET", 30, 5242880, true, false},
      {R"("timeout_s":2.5,"max_byte":10.0)", "GET", 30, 5242880, true, false},
      {R"("timeout_s":"10","max_byte":1e3)", "GET", 30, 5242880, true, false},
      {R"("timeout_s":60,"max_byte":1)", "GET", 60, 1, true, false},
      {R"("timeout_s":99999999999999999999)", "GET", 30, 5242880, true, false},
      {R"("segui_redirect":"false","binario":"true")", "GET", 30, 5242880, true, false},
      {R"("segui_redirect":false,"binario":true)", "GET", 30, 5242880, false, true},
  };
  // Each case adds its members to an object that already has a valid url, so only those members
  // vary.
  for (const auto& c : cases) {
    std::string text = std::string(R"({"url":"http://x.test/",)") + c.members + "}";
    auto r = parse_request(Json::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->metodo, c.metodo) << text;
    EXPECT_EQ(r->timeout_s, c.timeout_s) << text;
    EXPECT_EQ(r->max_byte, c.max_byte) << text;
    EXPECT_EQ(r->segui_redirect, c.segui_redirect) << text;
    EXPECT_EQ(r->binario, c.binario) << text;
  }
}

TEST(ParseRequest, HeaderAndQueryValuesAsTextInByteOrder) {
  auto r = parse_request(parse(R"({"url":"http://x.test/",
      "headers":{"b":5,"a":null,"C":"x","d":{"k":[1,true]}},
      "query":"not an object", "corpo_json":0})"));
  ASSERT_TRUE(r);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Headers come out sorted by byte value, so "C" precedes the lower-case names. null becomes an
  // empty string, a number its text and an object compact JSON. A query that is not an object is
  // ignored, while corpo_json keeps any value but null, even 0.
  EXPECT_EQ(r->headers, (Pairs{{"C", "x"}, {"a", ""}, {"b", "5"}, {"d", R"({"k":[1,true]})"}}));
  EXPECT_TRUE(r->query.empty());
  ASSERT_TRUE(r->corpo_json);
  EXPECT_EQ(*r->corpo_json, Json(0));
  EXPECT_FALSE(parse_request(parse(R"({"url":"http://x.test/","corpo_json":null})"))->corpo_json);
}

TEST(Charset, LabelFromContentType) {
  // The label is the first charset parameter after the media type, lower-cased, with its name
  // matched in any case and its quotes removed even when doubled. A piece without = is skipped,
  // and the first piece never counts as a parameter.
  struct Case {
    const char* content_type;
    const char* label;
  } cases[] = {
      {R"(text/html; charset="ISO-8859-1")", "iso-8859-1"},
      {"text/plain;charset=utf-16", "utf-16"},
      {R"(text/plain; format ; Charset = ""cp1252"" )", "cp1252"},
      {"text/plain; a=b; charset=x; charset=y", "x"},
      {"charset=latin1", ""},  // the first piece is the media type, whatever it says
      {"text/plain", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_label(c.content_type), c.label) << c.content_type;
}

TEST(Charset, DecodeByLabel) {
  // For the latin labels, including windows-1252 and cp1252, each byte maps to the code point of
  // the same value, so 0x80 gives U+0080. Every other label, known or not, keeps the ASCII and
  // turns each of the three bad bytes into U+FFFD.
  std::string bytes = "caff\xE8 \x80\xFF";
  for (const char* latin : {"iso-8859-1", "latin1", "latin-1", "windows-1252", "cp1252"})
    EXPECT_EQ(decode_body(bytes, latin), "caff\u00E8 \u0080\u00FF") << latin;
  for (const char* other : {"utf-8", "utf-16", "us-ascii", "", "klingon"})
    EXPECT_EQ(decode_body(bytes, other), "caff\uFFFD \uFFFD\uFFFD") << other;
}

// A local server with the routes the fetch tests need, and the console lines written.
class Fetch : public ::testing::Test {
 protected:
  // Routes are registered before start(); /page answers both GET and POST through page().
  void SetUp() override {
    auto& s = server_.http();
    s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    s.Post("/page",
           [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    s.Get("/redir", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/page");
      // The 302 carries a body, so a request that does not follow redirects gets that body back.
      res.set_content("via", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("non c'\xC3\xA8", "text/plain");
    });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // /bytes/N returns N bytes of x, so a test can land on the max_byte limit exactly or one
      // byte over it.
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    s.Get("/typed", [](const httplib::Request& req, httplib::Response& res) {
      // /typed echoes the body and content type taken from its own query, so each test chooses
      // both.
      res.set_content(req.get_param_value("body"), req.get_param_value("type").c_str());
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // Redirects to a file URL, which fetch is expected to refuse.
      res.set_header("Location", "file:///etc/passwd");
    });
    s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      wait_a_while();
      res.set_content("late", "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // Five bytes go out at once and then the body stalls, so the head has arrived and the
      // timeout strikes while reading the body.
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("first", 5);
                                         wait_a_while();
                                         sink.done();
                                         return true;
                                       });
    });
    server_.start();
  }

  // Setting stopping_ cuts any wait_a_while short, so the server can stop without sitting out the
  // rest of the 4 seconds.
  void TearDown() override { stopping_ = true; }

  // Besides storing the request, sends a repeated Set-Cookie, a header value with bytes that are
  // not valid text, and a mixed-case name, so tests can see how fetch folds headers.
  void page(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = req;
    }
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_header("X-Bad", "\xFF\xFE");
    res.set_header("X-Mixed-Case", "yes");
    res.set_content("ciao", "text/plain; charset=utf-8");
  }

  // Sleeps up to 400 × 10 ms = 4 s, longer than the 1 s timeouts used, and checks stopping_ at
  // every step.
  void wait_a_while() {
    for (int i = 0; i < 400 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Json fetch_json(const std::string& request) {
    return fetch(*parse_request(Json::parse(request)));
  }

  std::string url(const std::string& path) const { return server_.url() + path; }

  std::vector<std::string> lines() const { return log_.lines(); }

  // Copies last_ under mu_, since the server thread writes it while the test thread reads it.
  httplib::Request last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  testing::LogCapture log_;
  httplib::Request last_;
  // Declared last, so it is destroyed first, while stopping_, mu_ and last_, which its handlers
  // use, still exist.
  LocalHttp server_;
};

TEST_F(Fetch, ResponseRecordAndWhatTheServerReceived) {
  Json request = {{"url", " " + url("/page?z=0") + " "},
                  {"metodo", "post"},
                  {"query", {{"b", 1}, {"a", "x y"}}},
                  {"headers", {{"X-Five", 5}, {"X-Null", nullptr}}},
                  {"corpo_json", {{"z", 1}, {"a", {true, nullptr}}}}};
  Json record = fetch(*parse_request(request));

  // Exactly six members: stato, url_finale, corpo, corpo_b64, byte and headers.
  EXPECT_EQ(record.size(), 6u) << record.dump();
  EXPECT_EQ(record["stato"], 200);
  // Query members are appended after the existing z=0 in sorted order, with the space encoded as
  // +.
  EXPECT_EQ(record["url_finale"], url("/page?z=0&a=x+y&b=1"));
  EXPECT_EQ(record["corpo"], "ciao");
  EXPECT_TRUE(record["corpo_b64"].is_null());
  EXPECT_EQ(record["byte"], 4);
  const Json& headers = record["headers"];
  // For a repeated header the first value is kept. Every name is lower-cased, and the header whose
  // value has invalid bytes is left out.
  EXPECT_EQ(headers["set-cookie"], "a=1");
  EXPECT_EQ(headers["x-mixed-case"], "yes");
  EXPECT_EQ(headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(headers.contains("x-bad"));
  for (const auto& [name, value] : headers.items()) EXPECT_EQ(name, ascii_lower(name));

  httplib::Request seen = last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/page?z=0&a=x+y&b=1");
  // The sent body is corpo_json in compact form with its keys sorted.
  EXPECT_EQ(seen.body, R"({"a":[true,null],"z":1})");
  EXPECT_EQ(seen.get_header_value("X-Five"), "5");
  // fetch adds neither a Content-Type nor a User-Agent header to those the caller gave.
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_FALSE(seen.has_header("User-Agent"));

  // The log line shows the url trimmed, but without the query members that were added.
  EXPECT_EQ(lines(), std::vector<std::string>{"fuori: POST " + url("/page?z=0") + " \u2192 200"});
}

TEST_F(Fetch, RedirectsFollowedOrReturned) {
  // Following the 302 gives the status, url and body of the final page.
  Json followed = fetch_json(R"({"url":")" + url("/redir") + R"("})");
  EXPECT_EQ(followed["stato"], 200);
  EXPECT_EQ(followed["url_finale"], url("/page"));
  EXPECT_EQ(followed["corpo"], "ciao");

  Json returned = fetch_json(R"({"url":")" + url("/redir") +
                             R"(","segui_redirect":false,"query":{"q":"1 2"}})");
  // Without following, the 302 itself comes back with its body and Location header. url_finale
  // still carries the added query.
  EXPECT_EQ(returned["stato"], 302);
  EXPECT_EQ(returned["url_finale"], url("/redir?q=1+2"));
  EXPECT_EQ(returned["corpo"], "via");
  EXPECT_EQ(returned["headers"]["location"], "/page");
}

TEST_F(Fetch, ErrorStatusIsAResponseWithItsBody) {
  Json record = fetch_json(R"({"url":")" + url("/missing") + R"("})");
  // An HTTP error status is not an errore: the record has its usual form, with the 404 body
  // decoded as UTF-8.
  EXPECT_FALSE(record.contains("errore"));
  EXPECT_EQ(record["stato"], 404);
  EXPECT_EQ(record["corpo"], "non c'\u00E8");
  EXPECT_EQ(lines().back(), "fuori: GET " + url("/missing") + " \u2192 404");
}

TEST_F(Fetch, BodyLimitAtTheBoundaryAndOneByteOver) {
  // max_byte is inclusive. 1000 bytes pass under max_byte 1000, while 1001 gives a record holding
  // only errore and a log line naming the limit.
  Json exact = fetch_json(R"({"url":")" + url("/bytes/1000") + R"(","max_byte":1000})");
  EXPECT_EQ(exact["byte"], 1000);
  EXPECT_EQ(exact["corpo"], std::string(1000, 'x'));

  Json over = fetch_json(R"({"url":")" + url("/bytes/1001") + R"(","max_byte":1000})");
  EXPECT_EQ(over,
            Json({{"errore", "risposta troppo grande: supera il limite di 1000 byte (max_byte)"}}));
  EXPECT_EQ(lines().back(),
            "fuori: GET " + url("/bytes/1001") + " \u2014 corpo oltre il limite di 1000 byte");
}

TEST_F(Fetch, DecodesByTheCharsetLabel) {
  struct Case {
    const char* type;
    std::string body;
    std::string text;
  } cases[] = {
      {R"(text/html; charset="ISO-8859-1")", "caff\xE8\x80", "caff\u00E8\u0080"},
      {"text/plain; charset=utf-16",
       "\xFF\xFE"
       "A",
       "\uFFFD\uFFFD"
       "A"},
      {"charset=latin1", "\xE8", "\uFFFD"},
      {"text/plain", "gi\xC3\xA0", "gi\u00E0"},
  };
  // The body is decoded according to charset_label. A latin label maps bytes directly, utf-16 is
  // not decoded so its bytes become U+FFFD, a first piece charset=latin1 is ignored, and no label
  // means UTF-8. byte always counts the raw bytes, not the decoded text.
  for (const auto& c : cases) {
    Json request = {{"url", url("/typed")}, {"query", {{"type", c.type}, {"body", c.body}}}};
    Json record = fetch(*parse_request(request));
    EXPECT_EQ(record["corpo"], c.text) << c.type;
    EXPECT_EQ(record["byte"], c.body.size()) << c.type;
  }
}

// With binario the body goes to corpo_b64 and corpo is null. An empty body gives an empty string
// there, not null.
TEST_F(Fetch, BinaryBodyAsBase64) {
  Json request = {{"url", url("/typed")},
                  {"binario", true},
                  {"query", {{"type", "application/octet-stream"}, {"body", "\xE8\xFF\x01"}}}};
  Json record = fetch(*parse_request(request));
  EXPECT_TRUE(record["corpo"].is_null());
  EXPECT_EQ(record["corpo_b64"], "6P8B");
  EXPECT_EQ(record["byte"], 3);

  Json empty = fetch_json(R"({"url":")" + url("/bytes/0") + R"(","binario":true})");
  EXPECT_EQ(empty["corpo_b64"], "");
  EXPECT_EQ(empty["byte"], 0);
}

TEST_F(Fetch, TimeOutBeforeTheHeadOrDuringTheBody) {
  // A 1 s timeout meets a 4 s stall. Before the head, the error is a failed request logged as
  // irraggiungibile. Once the head is in, it is a failed body read with its own log words.
  Json head = fetch_json(R"({"url":")" + url("/slow-head") + R"(","timeout_s":1})");
  ASSERT_TRUE(head["errore"].is_string()) << head.dump();
  EXPECT_EQ(head["errore"].get<std::string>().rfind("richiesta fallita: ", 0), 0u);
  EXPECT_EQ(lines().back(), "fuori: GET " + url("/slow-head") + " \u2014 irraggiungibile");

  Json body = fetch_json(R"({"url":")" + url("/slow-body") + R"(","timeout_s":1})");
  ASSERT_TRUE(body["errore"].is_string()) << body.dump();
  EXPECT_EQ(body["errore"].get<std::string>().rfind("lettura del corpo fallita: ", 0), 0u);
  EXPECT_EQ(lines().back(), "fuori: GET " + url("/slow-body") + " \u2014 lettura interrotta");
}

TEST_F(Fetch, OnlyHttpAndHttpsAreReached) {
  // A file URL given directly and one reached through a redirect both fail as a request, leaving
  // only errore in the record.
  for (std::string target : {std::string("file:///etc/passwd"), url("/to-file")}) {
    Json record = fetch_json(R"({"url":")" + target + R"("})");
    ASSERT_EQ(record.size(), 1u) << record.dump();
    EXPECT_EQ(record["errore"].get<std::string>().rfind("richiesta fallita: ", 0), 0u);
    EXPECT_EQ(lines().back(), "fuori: GET " + target + " \u2014 irraggiungibile");
  }
  // Text that is not a URL also fails as a request, even when a query has to be added to it.
  Json bad = fetch_json(R"({"url":"not a url","query":{"a":"1"}})");
  EXPECT_EQ(bad["errore"].get<std::string>().rfind("richiesta fallita: ", 0), 0u);
}

TEST(FetchTls, UntrustedCertificateIsRefused) {
  // The self-signed certificate is not trusted by fetch, so even a local https server yields only
  // errore.
  std::string dir = testing::make_temp_dir(), cert, key;
  ASSERT_TRUE(testing::make_self_signed_cert(dir, &cert, &key));
  LocalHttp server(cert, key);
  server.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  server.start();
  // Held only to take the failure's console line; its lines are not checked.
  testing::LogCapture quiet;
  Json record = fetch(
      *parse_request(Json{{"url", "https://localhost:" + std::to_string(server.port()) + "/"}}));
  ASSERT_EQ(record.size(), 1u) << record.dump();
  EXPECT_EQ(record["errore"].get<std::string>().rfind("richiesta fallita: ", 0), 0u);
}

}  // namespace
}  // namespace quillon
