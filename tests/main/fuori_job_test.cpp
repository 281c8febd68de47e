/*
 * Checks run_fuori_job, which makes the outward HTTP requests a job describes and reports them in
 * a single "done" call. target_ answers each /t/<name> path with "ok <name>" and counts its hits,
 * while server_ records the RPC calls. run fills fixed job fields, checks the identity members of
 * the "done" call and returns its result. The tests cover batches under "richieste", the choice
 * between fuori and params, and the count line logged for batches.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/job.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::LogCapture;

class FuoriJob : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.worker_id = 3;
    config_.token = "T";
  }

  // One request object aimed at the path /t/<name> on the target.
  Json request(const std::string& name) const {
    return Json{{"url", target_.url() + "/t/" + name}};
  }

  // Runs the job and gives the result of the one "done" it sent.
  Json run(Job job) {
    job.job_id = 7;
    job.action = "http";
    job.kind = "http.fuori";
    job.model = "quillon.generic_job";
    job.lock_uuid = "L";
    run_fuori_job(config_, *client_, job);
    auto calls = server_->calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.size() != 1) return nullptr;
    EXPECT_EQ(calls[0].method, "done");
    const Json& p = calls[0].params;
    EXPECT_EQ(p["job_id"], 7);
    EXPECT_EQ(p["worker_id"], 3);
    EXPECT_EQ(p["token"], "T");
    EXPECT_EQ(p["lock_uuid"], "L");
    // A "done" with no result member returns a marker string, so later comparisons fail visibly
    // instead of reading a missing member.
    return p.contains("result") ? p["result"] : Json("<no result>");
  }

  // A fresh server per case keeps the call lists apart.
  void fresh_server() {
    // The client holds the old server's URL, so it is dropped first and rebuilt from the new
    // server's URL.
    client_.reset();
    server_ = std::make_unique<FakeServer>();
    client_ = std::make_unique<RpcClient>(server_->url());
  }

  // server_ must be declared before client_, because client_'s initializer reads server_->url()
  // and members are initialized in declaration order.
  std::unique_ptr<FakeServer> server_ = std::make_unique<FakeServer>();
  std::unique_ptr<RpcClient> client_ = std::make_unique<RpcClient>(server_->url());
  LogCapture log_;
  Config config_;
  std::atomic<int> hits_{0};
  // Answers "ok <name>" on /t/<name>.
  testing::LoopbackServer target_{[this](const testing::LoopbackRequest& req) {
    ++hits_;
    // substr(3) drops "/t/", so "/t/uno" answers "ok uno".
    return testing::make_response(200, "text/plain", "ok " + req.path.substr(3));
  }};
};

TEST_F(FuoriJob, BatchKeepsOrderAndRecordsAMissingUrlInPlace) {
  Job job;
  // The middle request has a method but no url. It becomes an error record in its own slot without
  // any network call, so there are 2 hits while esiti and the count line both say 3.
  job.fuori = Json{{"richieste", {request("uno"), {{"metodo", "GET"}}, request("tre")}}};
  job.params = request("params");  // not used while fuori holds the source
  Json result = run(job);
  ASSERT_TRUE(result.contains("esiti")) << result.dump();
  const Json& esiti = result["esiti"];
  ASSERT_EQ(esiti.size(), 3u);
  EXPECT_EQ(esiti[0]["corpo"], "ok uno");
  EXPECT_EQ(esiti[1], Json({{"errore", "richiesta senza indirizzo"}}));
  EXPECT_EQ(esiti[2]["corpo"], "ok tre");
  EXPECT_EQ(hits_, 2);
  auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "lavoro 7: 3 chiamate verso il mondo");
}

TEST_F(FuoriJob, SourceAndShape) {
  const Json no_address = {{"errore", "richiesta senza indirizzo"}};
  // fuori null falls back to params, while an object in fuori is used over params. If neither
  // gives a url, or params is not an object, the result is one error record. An empty batch gives
  // an empty esiti and a zero count. A non-array richieste makes the whole fuori object one
  // request.
  struct Case {
    const char* name;
    std::optional<Json> fuori;
    Json params;
    std::string corpo;  // of the single record; empty: expect `whole`
    Json whole;
    const char* count_line;
  } cases[] = {
      {"fuori null takes params", Json(nullptr), request("params"), "ok params", {}, nullptr},
      {"fuori over params", request("fuori"), request("params"), "ok fuori", {}, nullptr},
      {"neither has a url", std::nullopt, Json{{"x", 1}}, "", no_address, nullptr},
      {"params not an object", std::nullopt, Json::array(), "", no_address, nullptr},
      {"empty batch", Json{{"richieste", Json::array()}}, Json::object(), "",
       Json{{"esiti", Json::array()}}, "lavoro 7: 0 chiamate verso il mondo"},
      {"richieste not an array is one request",
       Json{{"richieste", 5}, {"url", target_.url() + "/t/single"}},
       Json::object(),
       "ok single",
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_server();
    log_.clear();
    Job job;
    job.fuori = c.fuori;
    job.params = c.params;
    Json result = run(job);
    if (!c.corpo.empty()) {
      EXPECT_EQ(result["corpo"], c.corpo) << result.dump();
      EXPECT_EQ(result["stato"], 200);
    } else {
      EXPECT_EQ(result, c.whole);
    }
    // A count line must appear only for a batch; a single request logs no such line.
    bool counted = false;
    for (const auto& line : log_.lines())
      counted |= line.find("chiamate verso il mondo") != std::string::npos;
    if (c.count_line) {
      ASSERT_FALSE(log_.lines().empty());
      EXPECT_EQ(log_.lines().back(), c.count_line);
    } else {
      EXPECT_FALSE(counted);
    }
  }
}

}  // namespace
}  // namespace quillon
