/*
 * Turns a claim element into a Job, routes it to a handler and reports its outcome to the server.
 * parse_job fills in defaults: an empty params object, the claim's lock uuid and a generic model
 * name. run_job picks the handler by model and kind, with device actions as the fallback. The
 * handlers report through send_outcome, which adds the identity members from job_identity and
 * calls "done" or "fail" once. The OutcomePath only decides how a refused call is written on the
 * console, and kRefusal writes nothing.
 */
#include "main/job.h"

#include <chrono>

#include "actions/run_action.h"
#include "common/log.h"

namespace quillon {

namespace {

// A copy of the member's value when it is present and not null.
std::optional<Json> optional_value(const Json& element, std::string_view name) {
  // A member set to JSON null counts the same as a missing one, so it gives nullopt.
  const Json* value = member(element, name);
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

std::string job_line(const Job& job, std::string_view rest) {
  return "lavoro " + std::to_string(job.job_id) + std::string(rest);
}

void run_device_job(const Config& config, const RpcClient& client, const Job& job) {
  log_line(job_line(job, " — azione `" + job.action + "`"));
  // The steady clock keeps the measured time free of wall-clock changes, and the span covers only
  // run_action, not the outcome call.
  auto start = std::chrono::steady_clock::now();
  Result<Json> outcome = run_action(config.actions, job.action, job.params);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  if (outcome) {
    log_line(job_line(job, " completato in " + std::to_string(ms) + " ms"));
    send_outcome(config, client, job, "done", "result", *outcome, OutcomePath::kFull);
  } else {
    log_line(job_line(job, " fallito in " + std::to_string(ms) + " ms: " + outcome.error()));
    send_outcome(config, client, job, "fail", "error", outcome.error(), OutcomePath::kFull);
  }
}

}  // namespace

std::optional<Job> parse_job(const Json& element, std::string_view claim_lock_uuid) {
  std::optional<int64_t> job_id = int64_member(element, "job_id");
  std::optional<std::string> action = string_member(element, "action");
  if (!job_id || !action) return std::nullopt;

  Job job;
  job.job_id = *job_id;
  job.action = std::move(*action);
  const Json* params = member(element, "params");
  job.params = params ? *params : Json::object();
  // A lock_uuid in the element wins; otherwise the job takes the uuid the whole claim was made
  // with, so its outcome carries the lock it was claimed under.
  job.lock_uuid = string_member(element, "lock_uuid").value_or(std::string(claim_lock_uuid));
  std::string model = string_member(element, "model").value_or("");
  // A missing model and an empty one both become "quillon.generic_job".
  job.model = model.empty() ? "quillon.generic_job" : std::move(model);
  job.kind = string_member(element, "kind").value_or("");
  job.ai = optional_value(element, "ai");
  job.contesto = optional_value(element, "contesto");
  job.duplex = optional_value(element, "duplex");
  job.fuori = optional_value(element, "fuori");
  job.calcolo = optional_value(element, "calcolo");
  return job;
}

JobIdentity job_identity(const Config& config, const Job& job) {
  JobIdentity identity;
  identity.worker_id = config.worker_id;
  identity.token = config.token;
  identity.job_id = job.job_id;
  identity.model = job.model;
  identity.lock_uuid = job.lock_uuid;
  return identity;
}

void run_job(std::shared_ptr<const Config> config, std::shared_ptr<const RpcClient> client,
             Job job) {
  // The ai test comes first, so model "quillon.ai_job" goes to the ai handler whatever its kind;
  // any kind not matched below, the empty kind included, runs as a device action.
  if (job.model == "quillon.ai_job" || job.kind == "ai.agentic") {
    run_ai_job(*config, *client, job);
  } else if (job.kind == "http.fuori") {
    run_fuori_job(*config, *client, job);
  } else if (job.kind == "calcolo") {
    run_calcolo_job(*config, *client, job);
  } else {
    run_device_job(*config, *client, job);
  }
}

void send_outcome(const Config& config, const RpcClient& client, const Job& job,
                  std::string_view method, std::string_view member_name, const Json& value,
                  OutcomePath path) {
  Json params = job_identity(config, job).params();
  params[std::string(member_name)] = value;
  Result<Json, RpcError> reply = client.call(method, params);
  // kRefusal returns on any error without a line; the other paths go on to write exactly one line.
  if (reply.ok() || path == OutcomePath::kRefusal) return;

  const RpcError& error = reply.error();
  std::string line;
  // The order of tests matters: kSimple gets one generic line for every error kind, a lost lock
  // gets its own line on kFull and kAi, and 401 only on kFull, so a 401 on kAi falls to the
  // generic line.
  if (path == OutcomePath::kSimple) {
    line = ": esito non consegnato: " + error.text();
  } else if (error.kind == RpcError::Kind::kLockLost) {
    line = ": lock perso (409), esito scartato: " + error.message;
  } else if (error.kind == RpcError::Kind::kUnauthorized && path == OutcomePath::kFull) {
    line = ": token revocato (401) nell'invio dell'esito: " + error.message;
  } else {
    line = ": invio dell'esito fallito: " + error.text();
  }
  log_line(job_line(job, line));
}

}  // namespace quillon
