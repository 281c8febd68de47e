// Job: one claimed job, its dispatch by model and kind, and the reporting of its outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "main/config.h"
#include "rpc/job_identity.h"
#include "rpc/rpc_client.h"

namespace quillon {

struct Job {
  int64_t job_id = 0;
  std::string action;
  Json params = Json::object();
  std::string lock_uuid;
  std::string model;
  std::string kind;
  std::optional<Json> ai;
  std::optional<Json> contesto;
  std::optional<Json> duplex;
  std::optional<Json> fuori;
  std::optional<Json> calcolo;
};

// The claim element as a Job, or nothing without an integer job_id or a string action.
std::optional<Job> parse_job(const Json& element, std::string_view claim_lock_uuid);

// The five identity members of a job's worker calls.
JobIdentity job_identity(const Config& config, const Job& job);

// Carries one job out: dispatch, handler, console lines, outcome. Never fails.
void run_job(std::shared_ptr<const Config> config, std::shared_ptr<const RpcClient> client,
             Job job);

// How refusals of an outcome are written on the console.
enum class OutcomePath { kFull, kAi, kSimple, kRefusal };

// Calls "done" (member "result") or "fail" (member "error") once and logs a refusal as the
// path says.
void send_outcome(const Config& config, const RpcClient& client, const Job& job,
                  std::string_view method, std::string_view member, const Json& value,
                  OutcomePath path);

// Handlers of the job kinds other than device actions.
void run_fuori_job(const Config& config, const RpcClient& client, const Job& job);
void run_calcolo_job(const Config& config, const RpcClient& client, const Job& job);
void run_ai_job(const Config& config, const RpcClient& client, const Job& job);

}  // namespace quillon
