/*
 * Checks how one claimed element becomes a Job and what happens to it. parse_job fills defaults
 * and keeps present values. run_job dispatches by model and kind and answers with "done" or
 * "fail". send_outcome sends a prepared outcome and logs a line that depends on the submission
 * path and the server's reply. JobOutcome shares a config with actions "ping" and "rompi" and an
 * RPC client, both held as shared_ptr to const.
 */
#include "main/job.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::result_error;
using testing::rpc_result;

// job_id must be a JSON integer that fits int64: 7.0, "7", 2^63 and null are all refused. action
// must be a string, and the element must be an object.
TEST(ParseJob, SkipsElementsWithoutIntegerIdOrStringAction) {
  for (const char* text : {
           R"({"job_id":7.0,"action":"ping"})",
           R"({"job_id":"7","action":"ping"})",
           R"({"job_id":9223372036854775808,"action":"ping"})",
           R"({"job_id":7})",
           R"({"job_id":7,"action":5})",
           R"({"job_id":null,"action":"ping"})",
           R"([7,"ping"])",
       }) {
    EXPECT_FALSE(parse_job(Json::parse(text), "claim-uuid").has_value()) << text;
  }
}

TEST(ParseJob, FillsDefaults) {
  // Absent members get defaults: params becomes an empty object, lock_uuid is the claim's uuid,
  // model is quillon.generic_job and kind is empty.
  std::optional<Job> job = parse_job(Json::parse(R"({"job_id":7,"action":"ping"})"), "C");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job_id, 7);
  EXPECT_EQ(job->action, "ping");
  EXPECT_EQ(job->params, Json::object());
  EXPECT_EQ(job->lock_uuid, "C");
  EXPECT_EQ(job->model, "quillon.generic_job");
  EXPECT_EQ(job->kind, "");
  EXPECT_FALSE(job->ai || job->contesto || job->duplex || job->fuori || job->calcolo);

  // A present null params stays null, and a present empty lock_uuid is kept. An empty model still
  // gets the default, and a non-string kind becomes empty. ai null counts as absent. Any other
  // value is kept whatever its type, unknown members are ignored, and INT64_MIN is accepted.
  job = parse_job(Json::parse(R"({"job_id":-9223372036854775808,"action":"a","params":null,
      "lock_uuid":"","model":"","kind":7,"ai":null,"contesto":0,"duplex":false,
      "fuori":{"url":"x"},"calcolo":[],"extra":1})"),
                  "C");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job_id, INT64_MIN);
  EXPECT_TRUE(job->params.is_null());  // a present null stays null
  EXPECT_EQ(job->lock_uuid, "");       // a present empty string counts
  EXPECT_EQ(job->model, "quillon.generic_job");
  EXPECT_EQ(job->kind, "");
  EXPECT_FALSE(job->ai.has_value());  // null counts as absent
  EXPECT_EQ(job->contesto, Json(0));
  EXPECT_EQ(job->duplex, Json(false));
  EXPECT_EQ(job->fuori, Json::parse(R"({"url":"x"})"));
  EXPECT_EQ(job->calcolo, Json::array());

  // A lock_uuid that is not a string falls back to the claim's uuid, while params of any type is
  // kept.
  job = parse_job(Json::parse(R"({"job_id":1,"action":"a","lock_uuid":5,"model":"quillon.ai_job",
      "kind":"calcolo","params":[1]})"),
                  "C");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->lock_uuid, "C");
  EXPECT_EQ(job->model, "quillon.ai_job");
  EXPECT_EQ(job->kind, "calcolo");
  EXPECT_EQ(job->params, Json::array({1}));
}

class JobOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.url = server_.url();
    c.worker_id = 3;
    c.token = "T";
    c.actions["ping"] = BuiltinAction{"ping"};
    CommandAction rompi;
    // The command gets "carta finita" and "1" as arguments.
    // JobOutcome.DeviceActionFailureSendsFailWithTheSameText expects that same text as the fail
    // error.
    rompi.cmd = testing::say_and_exit_path();
    rompi.args = {"carta finita", "1"};
    c.actions["rompi"] = rompi;
    config_ = std::make_shared<const Config>(c);
    client_ = std::make_shared<const RpcClient>(server_.url());
  }

  void run(const char* element, std::string_view claim_uuid = "C") {
    std::optional<Job> job = parse_job(Json::parse(element), claim_uuid);
    ASSERT_TRUE(job.has_value());
    run_job(config_, client_, std::move(*job));
  }

  FakeServer server_;
  LogCapture log_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const RpcClient> client_;
};

TEST_F(JobOutcome, DeviceActionSuccessSendsDoneWithSixMembers) {
  // The empty model is replaced by the default, so "done" reports quillon.generic_job together
  // with the claim's lock_uuid.
  run(R"({"job_id":7,"action":"ping","model":""})", "claim-1");
  std::vector<testing::RecordedCall> calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "done");
  const Json& p = calls[0].params;
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(p["worker_id"], 3);
  EXPECT_EQ(p["token"], "T");
  EXPECT_EQ(p["job_id"], 7);
  EXPECT_EQ(p["model"], "quillon.generic_job");
  EXPECT_EQ(p["lock_uuid"], "claim-1");
  EXPECT_EQ(p["result"]["pong"], true);
  // Members go out in byte order of their names.
  EXPECT_TRUE(std::regex_search(
      calls[0].body, std::regex(R"("params":\{"job_id":7,"lock_uuid":"claim-1",)"
                                R"("model":"quillon.generic_job","result":\{"pong":true,)"
                                R"("time":"[^"]+"\},"token":"T","worker_id":3\})")))
      << calls[0].body;

  // One line when the job starts and one with the elapsed milliseconds when it completes.
  std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "lavoro 7 — azione `ping`");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(lavoro 7 completato in \d+ ms)")))
      << lines[1];
}

TEST_F(JobOutcome, DeviceActionFailureSendsFailWithTheSameText) {
  run(R"({"job_id":8,"action":"rompi","lock_uuid":"L"})");
  // An action missing from the config also goes out through "fail", with the text "azione non
  // offerta". Each job logs two lines, so the second job's failure line is lines[3].
  run(R"({"job_id":9,"action":"assente"})");
  std::vector<testing::RecordedCall> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "fail");
  EXPECT_EQ(calls[0].params["error"], "carta finita");
  EXPECT_EQ(calls[0].params["lock_uuid"], "L");
  EXPECT_EQ(calls[0].params.size(), 6u);
  EXPECT_EQ(calls[1].params["error"], "azione non offerta");

  std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "lavoro 8 — azione `rompi`");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(lavoro 8 fallito in \d+ ms: carta finita)")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[3], std::regex(R"(lavoro 9 fallito in \d+ ms: azione non offerta)")))
      << lines[3];
}

TEST_F(JobOutcome, LockLostIsLoggedAndNotRetried) {
  // The scripted reply makes "done" fail with 409. Exactly one call is recorded, so the outcome is
  // not retried, and the third line says the lock was lost.
  server_.script("done", result_error("lock scaduto", 409));
  run(R"({"job_id":7,"action":"ping"})");
  EXPECT_EQ(server_.calls().size(), 1u);
  std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "lavoro 7: lock perso (409), esito scartato: lock scaduto");
}

TEST_F(JobOutcome, DispatchByExactModelAndKind) {
  // Keep the calculation handler from starting any real sandbox child.
  testing::ScopedEnv sandbox("QUILLON_SANDBOX_BIN", "/nonexistent/quillon-sandbox");
  struct Case {
    const char* element;
    bool device;
  } cases[] = {
      {R"({"job_id":1,"action":"ping","kind":"device.command"})", true},
      {R"({"job_id":2,"action":"ping","kind":"AI.AGENTIC"})", true},
      {R"({"job_id":3,"action":"ping","kind":" calcolo"})", true},
      {R"({"job_id":4,"action":"ping","model":"quillon.generic_job","kind":"http.fuori "})", true},
      {R"({"job_id":5,"action":"ping","model":"quillon.ai_job","kind":"http.fuori"})", false},
      {R"({"job_id":6,"action":"ping","kind":"ai.agentic"})", false},
      {R"({"job_id":7,"action":"ping","kind":"http.fuori"})", false},
      {R"({"job_id":8,"action":"ping","kind":"calcolo"})", false},
  };
  for (const Case& c : cases) {
    log_.clear();
    size_t before = server_.calls().size();
    run(c.element);
    // The job passed to run was moved into run_job, so the element is parsed again to get its id.
    std::optional<Job> job = parse_job(Json::parse(c.element), "C");
    std::string device_line = "lavoro " + std::to_string(job->job_id) + " — azione `ping`";
    std::vector<std::string> lines = log_.lines();
    bool logged = std::find(lines.begin(), lines.end(), device_line) != lines.end();
    EXPECT_EQ(logged, c.device) << c.element;
    // Only the device path answers with the ping result.
    bool ponged = false;
    std::vector<testing::RecordedCall> calls = server_.calls();
    // Only calls made during this case are looked at.
    for (size_t i = before; i < calls.size(); ++i) {
      const Json* result = member(calls[i].params, "result");
      ponged = ponged || (result && bool_member(*result, "pong") == true);
    }
    EXPECT_EQ(ponged, c.device) << c.element;
  }
}

TEST(SendOutcome, LinesOfEachSubmissionPath) {
  FakeServer server;
  Config config;
  config.worker_id = 3;
  config.token = "T";
  RpcClient client(server.url());
  Job job;
  job.job_id = 7;
  job.model = "quillon.generic_job";
  job.lock_uuid = "L";

  struct Reply {
    int status;  // 0: accepted
    const char* message;
  } replies[] = {{0, ""}, {401, "revocato"}, {409, "perso"}, {500, "boom"}};
  struct Case {
    OutcomePath path;
    const char* lines[4];  // per reply; "" for no line
  } cases[] = {
      {OutcomePath::kFull,
       {"", "lavoro 7: token revocato (401) nell'invio dell'esito: revocato",
        "lavoro 7: lock perso (409), esito scartato: perso",
        "lavoro 7: invio dell'esito fallito: errore remoto (500): boom"}},
      {OutcomePath::kAi,
       {"", "lavoro 7: invio dell'esito fallito: non autorizzato (401): revocato",
        "lavoro 7: lock perso (409), esito scartato: perso",
        "lavoro 7: invio dell'esito fallito: errore remoto (500): boom"}},
      {OutcomePath::kSimple,
       {"", "lavoro 7: esito non consegnato: non autorizzato (401): revocato",
        "lavoro 7: esito non consegnato: lock perso (409): perso",
        "lavoro 7: esito non consegnato: errore remoto (500): boom"}},
      {OutcomePath::kRefusal, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < 4; ++r) {
      if (replies[r].status)
        server.script("fail", result_error(replies[r].message, replies[r].status));
      LogCapture log;
      send_outcome(config, client, job, "fail", "error", "motivo", c.path);
      std::vector<std::string> expected;
      if (*c.lines[r]) expected.push_back(c.lines[r]);
      EXPECT_EQ(log.lines(), expected) << static_cast<int>(c.path) << " reply " << r;
    }
  }
  // Each outcome went out once, with the given member.
  std::vector<testing::RecordedCall> calls = server.calls("fail");
  // Four paths times four replies gives 16 calls, so each outcome went out once with no retry. The
  // first call shows the six members, with the given member name holding the reason.
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls[0].params, Json::parse(R"({"error":"motivo","job_id":7,"lock_uuid":"L",
                            "model":"quillon.generic_job","token":"T","worker_id":3})"));

  // A server out of reach: the whole error in its text form.
  RpcClient unreachable("http://127.0.0.1:1");
  LogCapture log;
  send_outcome(config, unreachable, job, "done", "result", Json::object(), OutcomePath::kFull);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("lavoro 7: invio dell'esito fallito: errore di rete: ", 0), 0u)
      << log.lines()[0];
}

}  // namespace
}  // namespace quillon
