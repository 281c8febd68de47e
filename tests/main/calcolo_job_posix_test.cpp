// Calculation jobs: the request taken from `calcolo` or `params`, the console line, and the
// record always sent with "done".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "main/job.h"
#include "support/env.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/text_files.h"

namespace quillon {
namespace {

// Each test starts from a config pointing at server_ with worker 3 and token "T", with
// QUILLON_SANDBOX_BIN set to testing::executable_path(). NullErroreCountsAsOk sets that variable
// again to its own script.
class CalcoloJob : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.url = server_.url();
    config_.worker_id = 3;
    config_.token = "T";
  }

  // Runs the job and gives the one "done" call's result, checking the console line.
  Json run(const char* element, const std::string& verdict) {
    std::optional<Job> job = parse_job(Json::parse(element), "C");
    EXPECT_TRUE(job.has_value());
    log_.clear();
    // Calls recorded before this run are counted here and erased below. RequestFromCalcoloOrParams
    // runs twice, and without this the second run would also see the first "done".
    size_t before = server_.calls().size();
    run_calcolo_job(config_, RpcClient(server_.url()), *job);
    // The run must log exactly one line. For example, job 5 with verdict "ok" logs "lavoro 5:
    // calcolo finito (ok)".
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"lavoro " + std::to_string(job->job_id) +
                                                     ": calcolo finito (" + verdict + ")"});
    std::vector<testing::RecordedCall> calls = server_.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls.size(), 1u);
    // Returning null here keeps the code from indexing an empty vector after the size expectation
    // has already failed.
    if (calls.empty()) return nullptr;
    EXPECT_EQ(calls[0].method, "done");
    EXPECT_EQ(calls[0].params["job_id"], job->job_id);
    return calls[0].params["result"];
  }

  testing::FakeServer server_;
  testing::LogCapture log_;
  Config config_;
  testing::ScopedEnv sandbox_{"QUILLON_SANDBOX_BIN", testing::executable_path()};
};

TEST_F(CalcoloJob, RequestFromCalcoloOrParams) {
  // When calcolo is present its codice is used and params is ignored, so the result is dati 6
  // times 7, which gives 42. The record also carries an empty output and a floating-point secondi.
  Json result = run(
      R"({"job_id":5,"action":"x","kind":"calcolo","calcolo":{"codice":"risultato = dati * 7",
          "dati":6},"params":{"codice":"risultato = 0"}})",
      "ok");
  EXPECT_EQ(result["risultato"], 42);
  EXPECT_EQ(result["output"], "");
  EXPECT_TRUE(result["secondi"].is_number_float());

  // A calcolo that is null counts as absent, so the code comes from params.
  result = run(R"({"job_id":6,"action":"x","kind":"calcolo","calcolo":null,
                   "params":{"codice":"risultato = 'dai params'"}})",
               "ok");
  EXPECT_EQ(result["risultato"], "dai params");
}

TEST_F(CalcoloJob, FailedCalculationsAreSentWithDone) {
  // With no code anywhere, the record holds only the errore text and the verdict is "con errore".
  EXPECT_EQ(run(R"({"job_id":7,"action":"x","kind":"calcolo","params":{}})", "con errore"),
            (Json{{"errore", "nessun codice da eseguire"}}));
  Json result =
      run(R"({"job_id":8,"action":"x","kind":"calcolo","calcolo":{"codice":"1/0"}})", "con errore");
  // Only a substring is checked, because the rest of the error text comes from the child.
  EXPECT_NE(result["errore"].get<std::string>().find("ZeroDivisionError"), std::string::npos);
}

TEST_F(CalcoloJob, NullErroreCountsAsOk) {
  // The script writes a JSON object to standard error. An errore present but null still gives the
  // verdict "ok", and the null member stays in the record.
  std::string path = testing::make_temp_dir() + "/figlio";
  testing::write_text(path, "#!/bin/sh\nprintf '{\"errore\":null,\"risultato\":1}' >&2\n");
  ::chmod(path.c_str(), 0755);
  testing::ScopedEnv child("QUILLON_SANDBOX_BIN", path);
  Json result = run(R"({"job_id":9,"action":"x","kind":"calcolo","calcolo":{"codice":"x"}})", "ok");
  EXPECT_TRUE(result.contains("errore") && result["errore"].is_null());
  EXPECT_EQ(result["risultato"], 1);
}

}  // namespace
}  // namespace quillon
