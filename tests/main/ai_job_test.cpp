// AI jobs from the job record to the outcome: the kinds check, the console lines, and what
// is sent for each outcome of the loop. Fake model service and fake Odoo server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "main/job.h"
#include "support/fake_model.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace quillon {
namespace {

using testing::FakeModel;
using testing::FakeServer;
using testing::LogCapture;
using testing::openai_text;
using testing::openai_tool_calls;
using testing::rpc_result;

Json J(const std::string& text) {
  return Json::parse(text);
}

// The default kinds include ai.agentic, so run_ai_job accepts AI jobs unless a test passes other
// kinds.
Config ai_config(std::vector<std::string> kinds = {"device.command", "ai.agentic"}) {
  Config config;
  config.worker_id = 3;
  config.token = "tok";
  config.kinds = std::move(kinds);
  return config;
}

// The result is dereferenced, so every element given here must parse as a job.
Job job_from(const std::string& element) {
  return *parse_job(J(element), "L");
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AiJobTest, RefusedWithoutTheAiKind) {
  struct Case {
    std::vector<std::string> kinds;
    const char* job;
  } cases[] = {
      {{}, R"({"job_id":5,"action":"a","model":"quillon.ai_job","kind":"device.command"})"},
      {{"device.command", "AI.agentic"}, R"({"job_id":5,"action":"a","kind":"ai.agentic"})"},
  };
  // The first case declares no kinds and marks the job only by its model. The second declares
  // AI.agentic, which does not match ai.agentic, so the match is case-sensitive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    FakeServer server;
    server.script("fail", testing::result_error("lock scaduto", 409));  // never looked at
    LogCapture log;
    run_ai_job(ai_config(c.kinds), RpcClient(server.url()), job_from(c.job));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"lavoro 5: è un lavoro AI ma questa macchina "
                                                    "non dichiara `ai.agentic` in kinds"});
    auto fail = server.calls("fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fail[0].params["error"], "questo esecutore non accetta lavori AI");
    // The refusal happens before any model request: fail is the only call the server sees.
    EXPECT_EQ(server.calls().size(), 1u);
  }
}

TEST(AiJobTest, BareJobFailsOnTheUnreachableModel) {
  FakeServer server;
  LogCapture log;
  // With no ai member the job uses the default base_url, and the test expects the model to be
  // unreachable there.
  run_ai_job(ai_config(), RpcClient(server.url()),
             job_from(R"({"job_id":5,"action":"a","model":"quillon.ai_job","contesto":null})"));
  auto lines = log.lines();
  // Three settings lines come before the failure line, with ? for the unknown user and role and -
  // for the missing provider.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "lavoro 5 — AI per ? (?)");
  EXPECT_EQ(lines[1], "lavoro 5 — AI (-, formato OpenAi, modello ``, base_url (predefinito))");
  EXPECT_EQ(lines[2],
            "lavoro 5: risultati come (forma nativa del dialetto) , normalizzazione dei messaggi "
            "spenta");
  EXPECT_EQ(lines[3].rfind("lavoro 5 fallito: modello irraggiungibile: ", 0), 0u) << lines[3];
  auto fail = server.calls("fail");
  ASSERT_EQ(fail.size(), 1u);
  // The error sent with fail is the log line minus its prefix, and the job's model goes back with
  // it.
  EXPECT_EQ("lavoro 5 fallito: " + fail[0].params["error"].get<std::string>(), lines[3]);
  EXPECT_EQ(fail[0].params["model"], "quillon.ai_job");
}

TEST(AiJobTest, ConsoleLinesShowTheSettings) {
  FakeModel model;
  model.script(testing::anthropic_text("Ecco."));
  FakeServer server;
  LogCapture log;
  // formato is trimmed and matched in any case, giving Anthropic and requests to /messages.
  // forma_risultati and normalizza_messaggi show up in the third line.
  Json element = {{"job_id", 6},
                  {"action", "a"},
                  {"kind", "ai.agentic"},
                  {"contesto", {{"utente", "Mara"}, {"ruolo", 4}}},
                  {"ai",
                   {{"formato", " ANTHROPIC "},
                    {"provider", "acme"},
                    {"model", "c-1"},
                    {"base_url", model.url()},
                    {"api_key", "sk-non-mostrare"},
                    {"forma_risultati", "Tool"},
                    {"normalizza_messaggi", true},
                    {"limiti", {{"max_spinte", 0}}}}}};
  run_ai_job(ai_config(), RpcClient(server.url()), job_from(dump_compact(element)));
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "lavoro 6 — AI per Mara (?)");
  EXPECT_EQ(lines[1],
            "lavoro 6 — AI (acme, formato Anthropic, modello `c-1`, base_url " + model.url() + ")");
  EXPECT_EQ(lines[2], "lavoro 6: risultati come Tool , normalizzazione dei messaggi accesa");
  EXPECT_EQ(model.requests().at(0).path, "/messages");

  // The loop concluded itself: nothing more is sent.
  auto done = server.calls("done");
  // A plain text answer ends the loop. Exactly one done is sent, with gia_consegnato false and
  // tokens 0, and fail is never called.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(dump_compact(done[0].params["result"]),
            R"({"ai":{"model":"c-1","provider":"acme"},"gia_consegnato":false,"text":"Ecco.",)"
            R"("tokens":0})");
  EXPECT_TRUE(server.calls("fail").empty());
  // The api_key must not appear in any console line.
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-non-mostrare"), std::string::npos);
}

TEST(AiJobTest, ClosedTurnIsSentWithTheAgentDescription) {
  FakeModel model;
  // The model answers with one tool call and 9 tokens. The server's tools reply carries a fine
  // object, which closes the turn.
  model.script(openai_tool_calls({{"c1", "crea_link", "{}"}}, 9));
  FakeServer server;
  server.script("tools", rpc_result(J(R"({"esiti":[{"fine":{"url":"https://o/l","magic_link_id":7,
                                                           "ai":"del server"}}]})")));
  LogCapture log;
  Json element = {{"job_id", 7},
                  {"action", "a"},
                  {"model", "quillon.ai_job"},
                  {"ai", {{"base_url", model.url()}, {"model", "m"}, {"provider", 5}}}};
  run_ai_job(ai_config(), RpcClient(server.url()), job_from(dump_compact(element)));
  auto done = server.calls("done");
  ASSERT_EQ(done.size(), 1u);
  // The result is the fine object plus tokens, with its ai member replaced by the job's model and
  // provider. The non-string provider 5 becomes an empty string.
  EXPECT_EQ(
      dump_compact(done[0].params["result"]),
      R"({"ai":{"model":"m","provider":""},"magic_link_id":7,"tokens":9,"url":"https://o/l"})");
  EXPECT_TRUE(contains(log.lines(), "lavoro 7: strumento `crea_link` ha chiuso il giro"));
}

TEST(AiJobTest, SuspendedJobSendsNothing) {
  struct Case {
    const char* tools_result;
    const char* line;
  } cases[] = {
      {R"({"sospeso":true,"job_figlio":42})",
       "lavoro 8: sospeso da Odoo (lavoro figlio 42) — nessun esito da inviare"},
      {R"({"sospeso":true})", "lavoro 8: sospeso da Odoo — nessun esito da inviare"},
  };
  // After a tools reply with sospeso true nothing more is sent. The line names job_figlio only
  // when the reply gives one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeModel model;
    model.script(openai_tool_calls({{"c1", "delega", "{}"}}));
    FakeServer server;
    server.script("tools", rpc_result(J(c.tools_result)));
    LogCapture log;
    Json element = {{"job_id", 8},
                    {"action", "a"},
                    {"kind", "ai.agentic"},
                    {"ai", {{"base_url", model.url()}}}};
    run_ai_job(ai_config(), RpcClient(server.url()), job_from(dump_compact(element)));
    EXPECT_EQ(log.lines().back(), c.line);
    EXPECT_EQ(server.calls().size(), 1u);  // "tools" only
  }
}

TEST(AiJobTest, RefusedFailureIsLoggedOnTheAiPath) {
  FakeModel model;
  // The model answers HTTP 500, and the server refuses fail with 401. That gives two failure lines
  // after the three settings lines.
  model.script({500, "guasto", "text/plain"});
  FakeServer server;
  server.script("fail", testing::result_error("token revocato", 401));
  LogCapture log;
  Json element = {
      {"job_id", 9}, {"action", "a"}, {"kind", "ai.agentic"}, {"ai", {{"base_url", model.url()}}}};
  run_ai_job(ai_config(), RpcClient(server.url()), job_from(dump_compact(element)));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "lavoro 9 fallito: il modello ha risposto HTTP 500: guasto");
  EXPECT_EQ(lines[4], "lavoro 9: invio dell'esito fallito: non autorizzato (401): token revocato");
}

}  // namespace
}  // namespace quillon
