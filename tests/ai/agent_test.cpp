// The agentic loop end to end: a fake model service and a fake Odoo server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "ai/agent.h"
#include "support/fake_model.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace quillon {
namespace {

using testing::anthropic_text;
using testing::anthropic_tool_use;
using testing::FakeModel;
using testing::FakeServer;
using testing::openai_text;
using testing::openai_tool_calls;
using testing::rpc_error;
using testing::rpc_result;

// Parses a JSON literal so fixtures and expectations can be written as raw strings.
Json J(const char* text) {
  return Json::parse(text);
}

// The identity members as the compact dump prints them, keys sorted, so expected RPC params can be
// spliced together as text between "calls"/"result" and "token"; they match the job_id 11, model
// and lock_uuid "L" set in run().
constexpr const char* kIdentity = R"("job_id":11,"lock_uuid":"L","model":"quillon.ai_job")";
// Passed to run_agent as the agent description; each conclusion echoes it back as its "ai" member
// (see conclusion()).
constexpr const char* kAgent = R"({"model":"m","provider":"p"})";

class AgentTest : public ::testing::Test {
 protected:
  // Fills base_url with the fixture's model address only when the caller did not set one, so cases
  // with their own FakeModel keep theirs. The identity {3, "tok", 11, ...} shows up in params as
  // worker_id 3, token "tok" and job_id 11.
  AgentOutcome run(Json ai, Dialect dialect = Dialect::OpenAi,
                   std::optional<Json> duplex = std::nullopt) {
    if (!ai.contains("base_url")) ai["base_url"] = model_.url();
    RpcClient client(server_.url());
    AgentJob job;
    job.identity = {3, "tok", 11, "quillon.ai_job", "L"};
    job.duplex = std::move(duplex);
    return run_agent(job, client, ai, dialect, J(kAgent));
  }

  std::vector<std::string> lines() { return log_.lines(); }
  // Matches a whole log line exactly, not a substring.
  bool has_line(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The messages of the n-th model request (from 0) as compact JSON text.
  std::string messages_of(size_t n) {
    auto requests = model_.requests();
    // Returns a marker instead of indexing past the end, so a missing request fails the comparison
    // rather than the test process.
    if (n >= requests.size()) return "<no request>";
    return dump_compact(requests[n].json()["messages"]);
  }
  // The `result` of each "done" call, compact.
  std::vector<std::string> conclusions() {
    std::vector<std::string> out;
    for (const auto& call : server_.calls("done"))
      out.push_back(dump_compact(call.params["result"]));
    return out;
  }
  // Builds the expected conclusion text with keys in the sorted order the compact dump uses; the
  // text goes through dump_compact to get JSON quoting, e.g. conclusion("tre", 6, false) gives
  // {"ai":{...},"gia_consegnato":false,"text":"tre","tokens":6}.
  static std::string conclusion(const char* text, int64_t tokens, bool gia_consegnato) {
    return std::string(R"({"ai":)") + kAgent + R"(,"gia_consegnato":)" +
           (gia_consegnato ? "true" : "false") + R"(,"text":)" + dump_compact(Json(text)) +
           R"(,"tokens":)" + std::to_string(tokens) + "}";
  }

  testing::LogCapture log_;
  FakeServer server_;
  FakeModel model_;
};

// With no limits set, two text-only turns get a nudge each and the third text answer is submitted
// as the conclusion.
TEST_F(AgentTest, NudgesThenSubmitsTheThirdTextAnswer) {
  model_.script(openai_text("uno", 1));
  model_.script(openai_text("due", 2));
  model_.script(openai_text("tre", 3));
  AgentOutcome outcome = run(J(R"({"messages":[{"content":"ciao","role":"user"}]})"));
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Delivered);
  EXPECT_TRUE(has_line("lavoro 11: nessuno strumento al giro 1, spinta 1/2"));
  EXPECT_TRUE(has_line("lavoro 11: nessuno strumento al giro 2, spinta 2/2"));
  // One request for the original history and one after each of the two nudges.
  EXPECT_EQ(model_.requests().size(), 3u);
  // The model's own text answer is not kept; the nudges are.
  EXPECT_EQ(messages_of(2),
            R"([{"content":"ciao","role":"user"},{"content":"Continua.","role":"user"},)"
            R"({"content":"Continua.","role":"user"}])");
  auto done = server_.calls("done");
  ASSERT_EQ(done.size(), 1u);
  // Tokens are summed across all replies: 1 + 2 + 3 = 6.
  EXPECT_EQ(dump_compact(done[0].params), std::string("{") + kIdentity + R"(,"result":)" +
                                              conclusion("tre", 6, false) +
                                              R"(,"token":"tok","worker_id":3})");
}

// max_spinte 0 allows no nudge (one call); -1 gives the same three calls as the unset default;
// testo_spinta replaces the nudge text.
TEST_F(AgentTest, NudgeLimits) {
  struct Case {
    const char* ai;
    size_t model_calls;
  } cases[] = {
      {R"({"limiti":{"max_spinte":0}})", 1},
      {R"({"limiti":{"max_spinte":-1}})", 3},
      {R"({"limiti":{"max_spinte":1,"testo_spinta":"Usa gli strumenti!"}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ai);
    // Each case gets its own FakeModel so request counts start at zero, and setting base_url keeps
    // run() from pointing at the fixture's model.
    FakeModel model;
    model.set_default(openai_text("solo testo"));
    Json ai = J(c.ai);
    ai["base_url"] = model.url();
    EXPECT_EQ(run(ai).kind, AgentOutcome::Kind::Delivered);
    EXPECT_EQ(model.requests().size(), c.model_calls);
    if (c.model_calls == 2) {
      // This ai has no messages, so the second request holds only the custom nudge; the first text
      // answer was dropped from history.
      EXPECT_EQ(dump_compact(model.requests()[1].json()["messages"]),
                R"([{"content":"Usa gli strumenti!","role":"user"}])");
    }
  }
}

// Both calls of one turn go to Odoo in a single "tools" RPC, and results are matched back by id.
// After a tool turn the next text answer is submitted at once, without nudges.
TEST_F(AgentTest, ToolTurnThenTheAnswerAtOnce) {
  model_.script(openai_tool_calls({{"c1", "cerca", R"({"q":"x"})"}, {"c2", "leggi", "{}"}}, 5));
  model_.script(openai_text("Fatto.", 4));
  server_.script("tools", rpc_result(J(R"({"esiti":[{"id":"c1","risultato":{"n":1}},
                                                  {"id":"c2","risultato":"ok"}]})")));
  // The key is checked below against every Odoo request body and every log line.
  const std::string key = "sk-segreto-0987654321";
  AgentOutcome outcome = run(Json{{"api_key", key}, {"model", "m"}});
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Delivered);
  EXPECT_TRUE(has_line("lavoro 11: giro 1 — 2 strumenti a Odoo (cerca, leggi)"));

  auto tools = server_.calls("tools");
  ASSERT_EQ(tools.size(), 1u);
  // Tool arguments arrive from the model as JSON strings and are forwarded as parsed objects, e.g.
  // "{}" becomes {}.
  EXPECT_EQ(dump_compact(tools[0].params),
            R"({"calls":[{"args":{"q":"x"},"id":"c1","tool":"cerca"},)"
            R"({"args":{},"id":"c2","tool":"leggi"}],)" +
                std::string(kIdentity) + R"(,"token":"tok","worker_id":3})");

  Json assistant =
      model_.requests().size() > 0
          ? J(openai_tool_calls({{"c1", "cerca", R"({"q":"x"})"}, {"c2", "leggi", "{}"}})
                  .body.c_str())["choices"][0]["message"]
          : Json();
  // The model's assistant message is kept verbatim. An object result such as {"n":1} is sent back
  // as its compact text, while a string result "ok" goes back unquoted.
  EXPECT_EQ(messages_of(1), "[" + dump_compact(assistant) +
                                R"(,{"content":"{\"n\":1}","role":"tool","tool_call_id":"c1"},)"
                                R"({"content":"ok","role":"tool","tool_call_id":"c2"}])");
  // 9 = 5 tokens from the tool turn + 4 from the answer.
  EXPECT_EQ(conclusions(), std::vector<std::string>{conclusion("Fatto.", 9, false)});

  // The credential goes only to the model service.
  for (const auto& call : server_.calls()) EXPECT_EQ(call.body.find(key), std::string::npos);
  for (const auto& line : lines()) EXPECT_EQ(line.find(key), std::string::npos);
}

// forma_risultati chooses how results are written back: "" uses the dialect's native form, and a
// name such as "User_Tool_Result " with its trailing space still selects the user-blocks form.
// These esiti carry no ids, so results pair with calls by position: r1 with a, r2 with b, r3 with
// c.
TEST_F(AgentTest, ResultForms) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* forma;
    const char* written_back;  // the messages after the assistant's, compact
  } cases[] = {
      {"openai native", Dialect::OpenAi, "",
       R"({"content":"r1","role":"tool","tool_call_id":"a"},)"
       R"({"content":"r2","role":"tool","tool_call_id":"b"},)"
       R"({"content":"r3","role":"tool","tool_call_id":"c"})"},
      {"openai as user blocks", Dialect::OpenAi, "User_Tool_Result ",
       R"({"content":[{"content":"r1","tool_use_id":"a","type":"tool_result"},)"
       R"({"content":"r2","tool_use_id":"b","type":"tool_result"},)"
       R"({"content":"r3","tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
      {"anthropic native", Dialect::Anthropic, "",
       R"({"content":[{"content":"r1","tool_use_id":"a","type":"tool_result"},)"
       R"({"content":"r2","tool_use_id":"b","type":"tool_result"},)"
       R"({"content":"r3","tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
      {"anthropic as tool messages", Dialect::Anthropic, "tool",
       R"({"content":"r1","role":"tool","tool_call_id":"a"},)"
       R"({"content":"r2","role":"tool","tool_call_id":"b"},)"
       R"({"content":"r3","role":"tool","tool_call_id":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    FakeServer server;
    Json assistant;
    if (c.dialect == Dialect::OpenAi) {
      auto reply = openai_tool_calls({{"a", "t1", "{}"}, {"b", "t2", "{}"}, {"c", "t3", "{}"}});
      assistant = J(reply.body.c_str())["choices"][0]["message"];
      model.script(reply);
      model.script(openai_text("fine"));
    } else {
      auto reply = anthropic_tool_use(
          {{"a", "t1", Json::object()}, {"b", "t2", Json::object()}, {"c", "t3", Json::object()}});
      // For Anthropic the kept assistant message is the reply's content array under role
      // "assistant".
      assistant = {{"content", J(reply.body.c_str())["content"]}, {"role", "assistant"}};
      model.script(reply);
      model.script(anthropic_text("fine"));
    }
    server.script("tools", rpc_result(J(R"({"esiti":[{"risultato":"r1"},{"risultato":"r2"},
                                                     {"risultato":"r3"}]})")));
    Json ai = {{"base_url", model.url()}, {"forma_risultati", c.forma}};
    RpcClient client(server.url());
    AgentJob job;
    job.identity = {3, "tok", 11, "quillon.ai_job", "L"};
    EXPECT_EQ(run_agent(job, client, ai, c.dialect, J(kAgent)).kind, AgentOutcome::Kind::Delivered);
    ASSERT_EQ(model.requests().size(), 2u);
    EXPECT_EQ(dump_compact(model.requests()[1].json()["messages"]),
              "[" + dump_compact(assistant) + "," + c.written_back + "]");
  }
}

// Arguments that differ only in member order count as the same call. The first failure goes back
// as is, the second with a warning prefix, and the third ends the run as Failed without any "done"
// call.
TEST_F(AgentTest, RepeatedFailingCallIsWarnedThenStopped) {
  // The same call three times, its arguments' members in another order each time.
  model_.script(openai_tool_calls({{"c1", "cerca", R"({"a":1,"b":{"y":2,"x":1}})"}}));
  model_.script(openai_tool_calls({{"c2", "cerca", R"({"b":{"x":1,"y":2},"a":1})"}}));
  model_.script(openai_tool_calls({{"c3", "cerca", R"({"b":{"y":2,"x":1},"a":1})"}}));
  model_.set_default(openai_text("non dovrebbe servire"));
  // Every "tools" call returns a result with an "error" member, so each call fails.
  server_.set_default("tools", rpc_result(J(R"({"esiti":[{"risultato":{"error":"nessuno"}}]})")));
  AgentOutcome outcome = run(Json::object());
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "Lo stesso strumento continua a fallire.");
  ASSERT_EQ(model_.requests().size(), 3u);
  // Request 1 follows the first failure, request 2 the second.
  EXPECT_EQ(model_.requests()[1].json()["messages"].back()["content"], R"({"error":"nessuno"})");
  EXPECT_EQ(model_.requests()[2].json()["messages"].back()["content"],
            "Questa chiamata è già fallita: cambia strada.\n{\"error\":\"nessuno\"}");
  EXPECT_TRUE(server_.calls("done").empty());
}

// Each call has its own arguments, so none repeats: all three results go back without a prefix,
// and the fourth reply's text is delivered.
TEST_F(AgentTest, DifferentArgumentsAreDifferentCalls) {
  model_.script(openai_tool_calls({{"c1", "cerca", R"({"a":1})"}}));
  model_.script(openai_tool_calls({{"c2", "cerca", R"({"a":2})"}}));
  model_.script(openai_tool_calls({{"c3", "cerca", R"({"a":3})"}}));
  model_.script(openai_text("arreso"));
  server_.set_default("tools", rpc_result(J(R"({"esiti":[{"risultato":{"error":false}}]})")));
  EXPECT_EQ(run(Json::object()).kind, AgentOutcome::Kind::Delivered);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(model_.requests()[i].json()["messages"].back()["content"], R"({"error":false})");
  }
}

// The empty "fine" of c1 does not close the turn; c2's non-empty "fine" does, so c3's "fine" is
// never used. No further model request and no "done" call follow.
TEST_F(AgentTest, FineClosesTheTurn) {
  model_.script(
      openai_tool_calls({{"c1", "t1", "{}"}, {"c2", "t2", "{}"}, {"c3", "t3", "{}"}}, 12));
  server_.script("tools", rpc_result(J(R"({"esiti":[
      {"id":"c1","risultato":"primo","fine":{}},
      {"id":"c2","fine":{"url":"https://odoo/x","magic_link_id":7}},
      {"id":"c3","fine":{"url":"mai"}}]})")));
  AgentOutcome outcome = run(Json::object());
  ASSERT_EQ(outcome.kind, AgentOutcome::Kind::Result);
  EXPECT_EQ(dump_compact(outcome.result),
            R"({"magic_link_id":7,"tokens":12,"url":"https://odoo/x"})");
  EXPECT_TRUE(has_line("lavoro 11: strumento `t2` ha chiuso il giro"));
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_TRUE(server_.calls("done").empty());
}

// "done" always answers "ancora". After the fifth refusal in a row the sixth ends the job, so six
// "done" calls happen but only refusals 1 to 5 are logged.
TEST_F(AgentTest, SixRefusalsEndTheJob) {
  model_.set_default(openai_text("risposta", 1));
  // A spinta of only spaces counts as absent, so the default reason is sent instead (checked
  // below).
  server_.set_default("done", rpc_result(J(R"({"ancora":true,"spinta":"  "})")));
  AgentOutcome outcome = run(J(R"({"limiti":{"max_iterazioni":20}})"));
  ASSERT_EQ(outcome.kind, AgentOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "Odoo ha rifiutato la conclusione 5 volte di seguito: mi fermo qui.");
  EXPECT_EQ(server_.calls("done").size(), 6u);
  EXPECT_TRUE(has_line("lavoro 11: conclusione rifiutata da Odoo (rifiuto 5), si prosegue"));
  EXPECT_FALSE(has_line("lavoro 11: conclusione rifiutata da Odoo (rifiuto 6), si prosegue"));
  // Two nudges, then six answers. After a refusal the answer and the reason go back.
  ASSERT_EQ(model_.requests().size(), 8u);
  // Request 3 is the first after a refusal: the refused answer is kept as the assistant message,
  // followed by the reason.
  Json last = model_.requests()[3].json()["messages"];
  EXPECT_EQ(dump_compact(last[last.size() - 1]),
            R"({"content":"Continua: manca ancora il risultato da consultare.","role":"user"})");
  EXPECT_EQ(dump_compact(last[last.size() - 2]), R"({"content":"risposta","role":"assistant"})");
}

// A non-blank spinta is sent unchanged, surrounding spaces included. The second answer gets the
// server's default reply and is delivered.
TEST_F(AgentTest, RefusalWithItsOwnSpinta) {
  model_.script(openai_text("prima"));
  model_.script(openai_text("seconda"));
  server_.script("done", rpc_result(J(R"({"ancora":true,"spinta":" Manca il link. "})")));
  AgentOutcome outcome = run(J(R"({"limiti":{"max_spinte":0}})"));
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Delivered);
  EXPECT_EQ(model_.requests()[1].json()["messages"].back()["content"], " Manca il link. ");
  EXPECT_EQ(conclusions(), (std::vector<std::string>{conclusion("prima", 0, false),
                                                     conclusion("seconda", 0, false)}));
  EXPECT_TRUE(has_line("lavoro 11: conclusione rifiutata da Odoo (rifiuto 1), si prosegue"));
}

// max_iterazioni caps model turns. When tool turns use them all, an empty-text conclusion is still
// sent; the server's answer to it decides between Delivered and Failed.
TEST_F(AgentTest, TurnsUsedUp) {
  struct Case {
    const char* name;
    const char* ai;
    bool tools;                  // the model keeps asking for tools, else text only
    std::vector<bool> refusals;  // the server's answers to "done", in order
    AgentOutcome::Kind kind;
    const char* error;
    size_t model_calls;
  } cases[] = {
      {"one turn, empty conclusion accepted",
       R"({"limiti":{"max_iterazioni":1}})",
       true,
       {false},
       AgentOutcome::Kind::Delivered,
       "",
       1},
      {"one turn, empty conclusion refused",
       R"({"limiti":{"max_iterazioni":1}})",
       true,
       {true},
       AgentOutcome::Kind::Failed,
       "giri esauriti (1): il modello non ha prodotto un risultato consultabile",
       1},
      {"after refusals",
       R"({"limiti":{"max_iterazioni":2,"max_spinte":0}})",
       false,
       {true, true},
       AgentOutcome::Kind::Failed,
       "giri esauriti (2) dopo 2 solleciti di Odoo: il modello non ha prodotto un risultato "
       "consultabile",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    FakeServer server;
    model.set_default(c.tools ? openai_tool_calls({{"c", "t", "{}"}}, 2) : openai_text("x", 2));
    for (bool refused : c.refusals) {
      // Refused means "ancora":true; an empty object is an acceptance.
      server.script("done", rpc_result(refused ? J(R"({"ancora":true})") : Json::object()));
    }
    Json ai = J(c.ai);
    ai["base_url"] = model.url();
    RpcClient client(server.url());
    AgentJob job;
    job.identity = {3, "tok", 11, "quillon.ai_job", "L"};
    AgentOutcome outcome = run_agent(job, client, ai, Dialect::OpenAi, J(kAgent));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(model.requests().size(), c.model_calls);
    auto done = server.calls("done");
    ASSERT_EQ(done.size(), c.refusals.size());
    if (c.tools) {
      EXPECT_EQ(server.calls("tools").size(), 1u);
      // Only one turn ran, so the conclusion carries empty text and that turn's 2 tokens.
      EXPECT_EQ(dump_compact(done[0].params["result"]), conclusion("", 2, false));
    }
  }
}

// Failures while sending "done" (lock lost with 409, 401, or HTTP 502) are only logged; the run
// still counts as Delivered and "done" is not retried.
TEST_F(AgentTest, ConclusionThatCannotBeDeliveredCountsAsDelivered) {
  struct Case {
    testing::ScriptedReply reply;
    const char* line;
  } cases[] = {
      {testing::result_error("lock scaduto", 409),
       "lavoro 11: lock perso (409), esito scartato: lock scaduto"},
      {testing::result_error("token revocato", 401),
       "lavoro 11: invio della conclusione fallito: non autorizzato (401): token revocato"},
      {testing::raw_reply(502, "<html>"),
       "lavoro 11: invio della conclusione fallito: errore di rete: HTTP 502: <html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    server_.script("done", c.reply);
    model_.script(openai_text("ok"));
    EXPECT_EQ(run(J(R"({"limiti":{"max_spinte":0}})")).kind, AgentOutcome::Kind::Delivered);
    EXPECT_TRUE(has_line(c.line));
  }
  // The cases share the fixture's server, so its count adds up to one "done" per case.
  EXPECT_EQ(server_.calls("done").size(), 3u);
}

// A model HTTP error, or an RPC error from "tools", ends the run as Failed with the cause in the
// error text and no conclusion sent.
TEST_F(AgentTest, FailuresEndTheRun) {
  // The model service answers with an error status.
  model_.script({503, "occupato", "text/plain"});
  AgentOutcome outcome = run(Json::object());
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "il modello ha risposto HTTP 503: occupato");

  // The server cannot run the tools.
  model_.script(openai_tool_calls({{"c", "t", "{}"}}));
  server_.script("tools", rpc_error("boom"));
  outcome = run(Json::object());
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "esecuzione strumenti fallita: errore remoto (200): boom");
  EXPECT_TRUE(server_.calls("done").empty());
}

// "sospeso":true suspends the run even when esiti hold a "fine". The child id is kept only when
// job_figlio is an integer; the string "42" gives none.
TEST_F(AgentTest, Suspension) {
  struct Case {
    const char* tools_result;
    std::optional<int64_t> child;
  } cases[] = {
      {R"({"sospeso":true,"job_figlio":42,"esiti":[{"fine":{"url":"x"}}]})", 42},
      {R"({"sospeso":true})", std::nullopt},
      {R"({"sospeso":true,"job_figlio":"42"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools_result);
    model_.script(openai_tool_calls({{"c", "delega", "{}"}}));
    server_.script("tools", rpc_result(J(c.tools_result)));
    AgentOutcome outcome = run(Json::object());
    EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Suspended);
    EXPECT_EQ(outcome.child, c.child);
  }
  EXPECT_TRUE(server_.calls("done").empty());
}

// A result with "fuori" makes the agent send that HTTP request itself (url, metodo, corpo_json)
// and report the response to "tool-esterno". The reply can replace the result, close the turn with
// "fine", or, when the report fails, the error goes to the model and to the log.
TEST_F(AgentTest, OutboundRequestForATool) {
  FakeModel outside;  // the address the tool's request goes to
  outside.set_default(testing::json_reply(J(R"({"dato":5})")));
  // "ignorato" is never what the model receives in any case below.
  Json fuori = {{"url", outside.url() + "/api"}, {"metodo", "post"}, {"corpo_json", {{"x", 1}}}};
  Json esiti = {{"esiti", Json::array({Json{{"fuori", fuori}, {"risultato", "ignorato"}}})}};

  struct Case {
    const char* name;
    testing::ScriptedReply esterno;
    AgentOutcome::Kind kind;
    const char* written_back;  // what the model gets, when the run goes on
  } cases[] = {
      {"result replaced", rpc_result(J(R"({"risultato":{"letto":true}})")),
       AgentOutcome::Kind::Delivered, R"({"letto":true})"},
      {"closed by the server", rpc_result(J(R"({"fine":{"url":"u"}})")), AgentOutcome::Kind::Result,
       ""},
      {"report failed", rpc_error("giù"), AgentOutcome::Kind::Delivered,
       R"({"error":"errore remoto (200): giù"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    FakeServer server;
    model.script(openai_tool_calls({{"c1", "leggi_api", R"({"k":"v"})"}}));
    model.script(openai_text("fatto"));
    server.script("tools", rpc_result(esiti));
    server.script("tool-esterno", c.esterno);
    RpcClient client(server.url());
    AgentJob job;
    job.identity = {3, "tok", 11, "quillon.ai_job", "L"};
    AgentOutcome outcome =
        run_agent(job, client, Json{{"base_url", model.url()}}, Dialect::OpenAi, J(kAgent));
    EXPECT_EQ(outcome.kind, c.kind);

    auto esterno = server.calls("tool-esterno");
    ASSERT_EQ(esterno.size(), 1u);
    EXPECT_EQ(esterno[0].params["tool"], "leggi_api");
    EXPECT_EQ(dump_compact(esterno[0].params["args"]), R"({"k":"v"})");
    EXPECT_EQ(esterno[0].params["risposta"]["stato"], 200);
    EXPECT_EQ(esterno[0].params["risposta"]["corpo"], R"({"dato":5})");
    // An empty written_back marks the case closed by the server, where no second model request
    // happens.
    if (*c.written_back) {
      EXPECT_EQ(model.requests()[1].json()["messages"].back()["content"], c.written_back);
    }
  }
  // One outbound request per case, three in all, each carrying corpo_json as compact JSON.
  EXPECT_EQ(outside.requests().size(), 3u);
  EXPECT_EQ(outside.requests()[0].body, R"({"x":1})");
  EXPECT_TRUE(
      has_line("lavoro 11: `tool-esterno` per `leggi_api` fallito: errore remoto (200): giù"));
}

// With a duplex setting, a "consegna-parziale" opener is sent before the model is called.
// "superato":true ends the run right there, with an empty conclusion marked gia_consegnato, and it
// is still Delivered although "done" refuses it.
TEST_F(AgentTest, OvertakenAtTheOpener) {
  server_.script("consegna-parziale", rpc_result(J(R"({"superato":true})")));
  server_.script("done", rpc_result(J(R"({"ancora":true})")));  // refused: still delivered
  AgentOutcome outcome = run(Json::object(), Dialect::OpenAi, J(R"({"audio":true})"));
  EXPECT_EQ(outcome.kind, AgentOutcome::Kind::Delivered);
  EXPECT_TRUE(has_line("lavoro 11: superato prima ancora di iniziare"));
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(conclusions(), std::vector<std::string>{conclusion("", 0, true)});
}

// With audio off, the answer text is delivered through two "consegna-parziale" calls and the
// conclusion is marked gia_consegnato. "pezzi":false turns off the partial deliveries and leaves
// the flag false.
TEST_F(AgentTest, AnswerDeliveredInPieces) {
  struct Case {
    const char* duplex;
    size_t pieces;
    bool gia_consegnato;
  } cases[] = {
      {R"({"audio":false})", 2, true},
      {R"({"audio":false,"pezzi":false})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duplex);
    FakeModel model;
    FakeServer server;
    model.script(openai_text("Ciao. Come stai? Bene!", 3));
    RpcClient client(server.url());
    AgentJob job;
    job.identity = {3, "tok", 11, "quillon.ai_job", "L"};
    job.duplex = J(c.duplex);
    Json ai = {{"base_url", model.url()}, {"limiti", {{"max_spinte", 0}}}};
    EXPECT_EQ(run_agent(job, client, ai, Dialect::OpenAi, J(kAgent)).kind,
              AgentOutcome::Kind::Delivered);
    EXPECT_EQ(server.calls("consegna-parziale").size(), c.pieces);
    auto done = server.calls("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(dump_compact(done[0].params["result"]),
              conclusion("Ciao. Come stai? Bene!", 3, c.gia_consegnato));
  }
}

}  // namespace
}  // namespace quillon
