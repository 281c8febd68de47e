/*
 * Runs a calculation job from job.calcolo, or from params when calcolo is absent. The record is
 * always sent as "done" even when it holds "errore", and only the console line tells the two
 * apart.
 */
#include "calcolo/sandbox.h"
#include "common/log.h"
#include "main/job.h"

namespace quillon {

void run_calcolo_job(const Config& config, const RpcClient& client, const Job& job) {
  const Json& request = job.calcolo ? *job.calcolo : job.params;
  Json record = run_calculation(request);
  const Json* errore = member(record, "errore");
  bool failed = errore && !errore->is_null();
  log_line("lavoro " + std::to_string(job.job_id) + ": calcolo finito (" +
           (failed ? "con errore" : "ok") + ")");
  send_outcome(config, client, job, "done", "result", record, OutcomePath::kSimple);
}

}  // namespace quillon
