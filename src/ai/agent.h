// The agentic loop of one AI job: the model answers, asks for tools that the server runs, and
// finally gives an answer that the server must accept. Bounded by the job's limits; ends in
// one of four outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_settings.h"
#include "common/json.h"
#include "duplex/piper.h"
#include "rpc/job_identity.h"
#include "rpc/rpc_client.h"

namespace quillon {

struct AgentOutcome {
  enum class Kind {
    Delivered,  // the loop has reported the final answer itself
    Result,     // a tool closed the turn; `result` is still to be sent with "done"
    Failed,     // `error` is still to be sent with "fail"
    Suspended,  // the server holds the job; nothing is sent
  };
  Kind kind = Kind::Delivered;
  Json result;
  std::string error;
  std::optional<int64_t> child;  // Suspended: the child job, when the server named one

  static AgentOutcome delivered();
  static AgentOutcome closed(Json result);
  static AgentOutcome failed(std::string error);
  static AgentOutcome suspended(std::optional<int64_t> child);
};

// What the loop needs of the job and the configuration besides the `ai` object.
struct AgentJob {
  JobIdentity identity;
  std::optional<Json> duplex;  // the job's voice settings value
  PiperSettings piper;
};

// Runs the loop on the calling thread. `agent` is the {"provider","model"} description that
// goes into the conclusion.
AgentOutcome run_agent(const AgentJob& job, const RpcClient& client, const Json& ai,
                       Dialect dialect, const Json& agent);

// Calls "done" with the conclusion {"ai","gia_consegnato","text","tokens"}. Gives nothing when
// it is accepted (or cannot be delivered: logged), else the text to send back to the model.
std::optional<std::string> submit_conclusion(const RpcClient& client, const JobIdentity& job,
                                             std::string_view answer, int64_t tokens,
                                             const Json& agent, bool gia_consegnato);

}  // namespace quillon
