// Jobs of kind "http.fuori": one request or a batch of them, made in order on the job's
// thread and reported together in one "done". Single requests never make the job fail.
#include <string>

#include "common/log.h"
#include "fuori/fuori.h"
#include "main/job.h"

namespace quillon {

namespace {

Json record_for(const Json& source) {
  std::optional<FuoriRequest> request = parse_request(source);
  if (!request) {
    Json record = Json::object();
    record["errore"] = "richiesta senza indirizzo";
    return record;
  }
  return fetch(*request);
}

}  // namespace

void run_fuori_job(const Config& config, const RpcClient& client, const Job& job) {
  const Json& source = job.fuori && !job.fuori->is_null() ? *job.fuori : job.params;

  Json result;
  const Json* batch = member(source, "richieste");
  if (batch && batch->is_array()) {
    Json records = Json::array();
    for (const Json& element : *batch) records.push_back(record_for(element));
    log_line("lavoro " + std::to_string(job.job_id) + ": " + std::to_string(batch->size()) +
             " chiamate verso il mondo");
    result = Json::object();
    result["esiti"] = std::move(records);
  } else {
    result = record_for(source);
  }
  send_outcome(config, client, job, "done", "result", result, OutcomePath::kSimple);
}

}  // namespace quillon
