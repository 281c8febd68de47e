/*
 * Tests RpcClient against a FakeServer on 127.0.0.1. A table of scripted HTTP replies checks how
 * each mix of status, content type and JSON body becomes either a result or an RpcError with its
 * kind, code, message and text form. Other tests cover non-JSON success bodies, unreachable ports,
 * the request envelope and headers sent to the per-method URL, and one client shared by six
 * threads. Each scripted reply is queued for one method and used by the next call to it, so each
 * call must consume its own script before the next row is set up.
 */
#include "rpc/rpc_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_server.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::raw_reply;
using testing::ScriptedReply;
using Kind = RpcError::Kind;

// One table row: when ok is true only result is compared, otherwise only kind, code, message and
// text are compared.
struct ReplyCase {
  const char* name;
  ScriptedReply reply;
  // Success: the expected result. Failure: kind, code, message and text form.
  bool ok;
  Json result;
  Kind kind;
  std::optional<int64_t> code;
  std::string message;
  std::string text;
};

ScriptedReply json_reply(int status, const char* body) {
  return raw_reply(status, body, "application/json");
}

ReplyCase success(const char* name, ScriptedReply reply, Json result) {
  // The failure fields get placeholders (kRemote, no code, empty strings); InterpretsReplies never
  // reads them because it continues right after comparing the result.
  return {name, std::move(reply), true, std::move(result), Kind::kRemote, {}, "", ""};
}

ReplyCase failure(const char* name, ScriptedReply reply, Kind kind, std::optional<int64_t> code,
                  std::string message, std::string text) {
  // The null result is never compared, because ok is false for these rows.
  return {name, std::move(reply), false, nullptr, kind, code, std::move(message), std::move(text)};
}

// The rows spell out the rules. A null error is no error, so a plain result succeeds even under
// status 500. An integer error.code that fits int64 beats data.status. A float or out-of-range
// code counts as absent, and then data.status is used, as in 401.0 with status 42 giving code 42.
// Status 401 gives kUnauthorized and 409 gives kLockLost, both with no code but with the number in
// text(). Any other status becomes the code.
std::vector<ReplyCase> reply_cases() {
  // The message is data.message when that is a string. If data.message is present but not a
  // string, or no string message exists, the message is the whole error dumped compact, even when
  // an outer string message exists. A result holding a non-null error fails, with its status taken
  // from result.status. Non-JSON bodies under 401 become kUnauthorized. Under other statuses they
  // become kNetwork as "HTTP <status>: <body>". A JSON error under 401 is kept as it is.
  return {
      success("result object", json_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"),
              {{"a", 1}}),
      success("result null", json_reply(200, R"({"id":1,"result":null})"), nullptr),
      success("no result", json_reply(200, R"({"id":1})"), nullptr),
      success("error null is no error", json_reply(200, R"({"error":null,"result":7})"), 7),
      success("result error null", json_reply(200, R"({"result":{"error":null,"x":1}})"),
              {{"error", nullptr}, {"x", 1}}),
      success("500 with a plain result", json_reply(500, R"({"result":[1,2]})"), {1, 2}),
      failure("odoo error, code and data message",
              json_reply(200, R"({"error":{"code":200,"message":"Odoo Server Error",)"
                              R"("data":{"message":"codice scaduto"}}})"),
              Kind::kRemote, 200, "codice scaduto", "errore remoto (200): codice scaduto"),
      failure(
          "status 409 inside data without code",
          json_reply(200, R"({"error":{"message":"x","data":{"message":"lock","status":409}}})"),
          Kind::kLockLost, std::nullopt, "lock", "lock perso (409): lock"),
      failure("code 401 wins over data status",
              json_reply(200, R"({"error":{"code":401,"data":{"message":"m","status":500}}})"),
              Kind::kUnauthorized, std::nullopt, "m", "non autorizzato (401): m"),
      failure("float code is absent, data status used",
              json_reply(200, R"({"error":{"code":401.0,"message":"m","data":{"status":42}}})"),
              Kind::kRemote, 42, "m", "errore remoto (42): m"),
      failure("code beyond int64 is absent",
              json_reply(200, R"({"error":{"code":18446744073709551615,"message":"m"}})"),
              Kind::kRemote, std::nullopt, "m", "errore remoto: m"),
      failure("no usable message: the error object itself",
              json_reply(200, R"({"error":{"message":5,"data":{"x":1}}})"), Kind::kRemote,
              std::nullopt, R"({"data":{"x":1},"message":5})",
              R"(errore remoto: {"data":{"x":1},"message":5})"),
      failure("data message not a string: the error object itself",
              json_reply(200, R"({"error":{"message":"outer","data":{"message":null}}})"),
              Kind::kRemote, std::nullopt, R"({"data":{"message":null},"message":"outer"})",
              R"(errore remoto: {"data":{"message":null},"message":"outer"})"),
      failure("error as a string", json_reply(200, R"({"error":"boom"})"), Kind::kRemote,
              std::nullopt, R"("boom")", R"(errore remoto: "boom")"),
      failure("result error string with status 401",
              json_reply(200, R"({"result":{"error":"token revocato","status":401}})"),
              Kind::kUnauthorized, std::nullopt, "token revocato",
              "non autorizzato (401): token revocato"),
      failure("result error without status", json_reply(200, R"({"result":{"error":"no"}})"),
              Kind::kRemote, std::nullopt, "no", "errore remoto: no"),
      failure("result error object with status 409",
              json_reply(200, R"({"result":{"error":{"k":1},"status":409}})"), Kind::kLockLost,
              std::nullopt, R"({"k":1})", R"(lock perso (409): {"k":1})"),
      failure("result error with other status",
              json_reply(200, R"({"result":{"error":"e","status":404}})"), Kind::kRemote, 404, "e",
              "errore remoto (404): e"),
      failure("401 with a text body", raw_reply(401, "token non valido"), Kind::kUnauthorized,
              std::nullopt, "token non valido", "non autorizzato (401): token non valido"),
      failure("401 with a plain JSON result", json_reply(401, R"({"result":{"ok":true}})"),
              Kind::kUnauthorized, std::nullopt, R"({"result":{"ok":true}})",
              R"(non autorizzato (401): {"result":{"ok":true}})"),
      failure("401 with a JSON error keeps that error",
              json_reply(401, R"({"error":{"code":403,"message":"vietato"}})"), Kind::kRemote, 403,
              "vietato", "errore remoto (403): vietato"),
      failure("502 with HTML", raw_reply(502, "<html>bad gateway</html>", "text/html"),
              Kind::kNetwork, std::nullopt, "HTTP 502: <html>bad gateway</html>",
              "errore di rete: HTTP 502: <html>bad gateway</html>"),
      failure("404 with an empty body", raw_reply(404, ""), Kind::kNetwork, std::nullopt,
              "HTTP 404: ", "errore di rete: HTTP 404: "),
      failure("500 with an Odoo error",
              json_reply(500, R"({"error":{"code":200,"data":{"message":"crash"}}})"),
              Kind::kRemote, 200, "crash", "errore remoto (200): crash"),
  };
}

// One server and one client serve every row. SCOPED_TRACE names the row, and the ASSERT on ok
// stops the whole test at the first row whose success or failure is wrong.
TEST(RpcClient, InterpretsReplies) {
  FakeServer server;
  RpcClient client(server.url());
  for (const ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    server.script("m", c.reply);
    auto got = client.call("m", Json::object());
    // On a mismatch, the streamed text shows what actually came back: the compact result or the
    // error text.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? dump_compact(*got) : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.result);
      continue;
    }
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(RpcClient, NonJsonSuccessIsNetworkError) {
  FakeServer server;
  server.script("m", raw_reply(200, "<html>login</html>", "text/html"));
  auto got = RpcClient(server.url()).call("m", Json::object());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::kNetwork);
  // rfind with position 0 is a prefix test. The next check requires that something follows the
  // prefix.
  EXPECT_EQ(got.error().message.rfind("risposta non JSON: ", 0), 0u) << got.error().message;
  EXPECT_GT(got.error().message.size(), std::string("risposta non JSON: ").size());
}

TEST(RpcClient, SendsTheEnvelopeToTheMethodUrl) {
  FakeServer server;
  // The trailing slashes must be trimmed, as base_url shows. The fake route accepts no extra '/',
  // so an untrimmed join would get a 404.
  RpcClient client(server.url() + "///");
  EXPECT_EQ(client.base_url(), server.url());
  Json params = {{"zeta", 1}, {"alfa", "à"}};
  ASSERT_TRUE(client.call("heartbeat", params).ok());

  auto calls = server.calls("heartbeat");  // the route only matches a single "/" path
  ASSERT_EQ(calls.size(), 1u);
  // The body sent has its keys sorted (id, jsonrpc, method, params, and alfa before zeta even
  // though zeta was given first), id 1, method "call", and "à" as raw UTF-8, not escaped.
  EXPECT_EQ(calls[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"call","params":{"alfa":"à","zeta":1}})");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("Accept"), "application/json");
  EXPECT_EQ(calls[0].header("User-Agent"), "quillon-executor/0.1.0");
}

TEST(RpcClient, UnreachableServerIsNetworkError) {
  int port;
  {
    // The server is destroyed at the end of this block, so nothing is listening on the port when
    // the client connects.
    FakeServer gone;
    port = gone.port();
  }
  auto got = RpcClient("http://127.0.0.1:" + std::to_string(port)).call("m", Json::object());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::kNetwork);
  EXPECT_FALSE(got.error().message.empty());
  // For kNetwork, text() is the fixed prefix followed by the message.
  EXPECT_EQ(got.error().text(), "errore di rete: " + got.error().message);
}

TEST(RpcClient, CallsFromManyThreadsAtOnce) {
  FakeServer server;
  // Echo returns the params as the result, after a 20 ms delay, so the calls from the threads
  // overlap inside the server.
  server.set_handler("echo", [](const testing::RecordedCall& call) {
    ScriptedReply r = testing::rpc_result(call.params);
    r.delay = std::chrono::milliseconds(20);
    return r;
  });
  RpcClient client(server.url());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each value is unique, for example thread 3 call 4 sends 304, so a reply handed to the
        // wrong thread fails the comparison.
        auto got = client.call("echo", {{"n", t * 100 + i}});
        if (got.ok() && *got == Json{{"n", t * 100 + i}}) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads times ten calls gives 60 matches; good is atomic because every thread increments
  // it.
  EXPECT_EQ(good.load(), 60);
}

}  // namespace
}  // namespace quillon
