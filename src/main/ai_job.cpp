// AI jobs: held against the kinds this machine declares, announced on the console, run through
// the agentic loop, and reported as the loop's outcome says.
#include <algorithm>
#include <string>

#include "ai/agent.h"
#include "ai/ai_settings.h"
#include "common/log.h"
#include "main/job.h"

namespace quillon {

// The job is refused unless "ai.agentic" is among the effective kinds, which default to
// device.command alone. The refusal goes back as a fail outcome on the refusal path, before any AI
// setting is read.
void run_ai_job(const Config& config, const RpcClient& client, const Job& job) {
  const std::string prefix = "lavoro " + std::to_string(job.job_id);
  std::vector<std::string> kinds = effective_kinds(config);
  if (std::find(kinds.begin(), kinds.end(), "ai.agentic") == kinds.end()) {
    log_line(prefix + ": è un lavoro AI ma questa macchina non dichiara `ai.agentic` in kinds");
    send_outcome(config, client, job, "fail", "error", "questo esecutore non accetta lavori AI",
                 OutcomePath::kRefusal);
    return;
  }

  // A shared empty object, so that a missing ai or contesto reads as having no members and every
  // lookup below falls back to its default text.
  static const Json kNone = Json::object();
  const Json& ai = job.ai ? *job.ai : kNone;
  const Dialect dialect = read_dialect(ai);
  const std::string base_url = string_member(ai, "base_url").value_or("");
  const std::string model = string_member(ai, "model").value_or("");
  const std::string provider = string_member(ai, "provider").value_or("");

  const Json& contesto = job.contesto ? *job.contesto : kNone;
  log_line(prefix + " — AI per " + string_member(contesto, "utente").value_or("?") + " (" +
           string_member(contesto, "ruolo").value_or("?") + ")");
  log_line(prefix + " — AI (" + (provider.empty() ? "-" : provider) + ", formato " +
           std::string(dialect_name(dialect)) + ", modello `" + model + "`, base_url " +
           (base_url.empty() ? "(predefinito)" : base_url) + ")");

  // Model and provider, attached under "ai" to a successful result so the reply records which
  // model produced it.
  Json agent = Json::object();
  agent["model"] = model;
  agent["provider"] = provider;

  const bool normalize = bool_member(ai, "normalizza_messaggi").value_or(false);
  log_line(prefix + ": risultati come " +
           string_member(ai, "forma_risultati").value_or("(forma nativa del dialetto)") +
           " , normalizzazione dei messaggi " + (normalize ? "accesa" : "spenta"));

  AgentJob agent_job;
  agent_job.identity = job_identity(config, job);
  agent_job.duplex = job.duplex;
  // The Piper settings are taken from the configuration for the agent's speech synthesis.
  agent_job.piper = {config.piper_bin, config.piper_voce, config.piper_voci};
  AgentOutcome outcome = run_agent(agent_job, client, ai, dialect, agent);

  // Only Result and Failed send an outcome. Delivered and Suspended send nothing from here.
  switch (outcome.kind) {
    case AgentOutcome::Kind::Delivered:
      break;
    case AgentOutcome::Kind::Result: {
      // A result that is not an object is replaced by an empty object so that "ai" can be added.
      // The original value is not sent.
      Json result = outcome.result.is_object() ? outcome.result : Json::object();
      result["ai"] = agent;
      send_outcome(config, client, job, "done", "result", result, OutcomePath::kAi);
      break;
    }
    case AgentOutcome::Kind::Failed:
      log_line(prefix + " fallito: " + outcome.error);
      send_outcome(config, client, job, "fail", "error", outcome.error, OutcomePath::kAi);
      break;
    case AgentOutcome::Kind::Suspended:
      log_line(prefix + ": sospeso da Odoo" +
               (outcome.child ? " (lavoro figlio " + std::to_string(*outcome.child) + ")" : "") +
               " — nessun esito da inviare");
      break;
  }
}

}  // namespace quillon
