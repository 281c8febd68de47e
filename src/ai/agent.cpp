/*
 * Runs one AI job's agentic loop on the calling thread. AgentRun holds the settings read from
 * `ai`, the conversation history and the run's counters. run() alternates model calls with either
 * a tool turn or a conclusion. A tool turn posts the model's calls to the server's "tools" method,
 * may fetch an outbound request and report it through "tool-esterno", then writes the results back
 * into the history. A conclusion goes to "done" through submit_conclusion, and a refusal text
 * returns to the model as a user message, until one of the four AgentOutcome kinds ends the run.
 */
#include "ai/agent.h"

#include <limits>
#include <map>
#include <vector>

#include "ai/agent_limits.h"
#include "ai/canonical_json.h"
#include "ai/messages.h"
#include "ai/model_client.h"
#include "ai/tool_steps.h"
#include "common/log.h"
#include "common/text.h"
#include "duplex/delivery.h"
#include "duplex/duplex_settings.h"
#include "fuori/fuori.h"

namespace quillon {

// A default AgentOutcome already has Kind::Delivered, so nothing needs setting here.
AgentOutcome AgentOutcome::delivered() {
  return {};
}

AgentOutcome AgentOutcome::closed(Json result) {
  AgentOutcome outcome;
  outcome.kind = Kind::Result;
  outcome.result = std::move(result);
  return outcome;
}

AgentOutcome AgentOutcome::failed(std::string error) {
  AgentOutcome outcome;
  outcome.kind = Kind::Failed;
  outcome.error = std::move(error);
  return outcome;
}

AgentOutcome AgentOutcome::suspended(std::optional<int64_t> child) {
  AgentOutcome outcome;
  outcome.kind = Kind::Suspended;
  outcome.child = child;
  return outcome;
}

namespace {

// Refusals of "done" tolerated in one run: the refusal that brings refusals_ to 6 fails the job.
constexpr int64_t kMaxRefusals = 5;

std::string job_prefix(const JobIdentity& job) {
  return "lavoro " + std::to_string(job.job_id);
}

// One run of the loop; everything here is dropped when it ends.
class AgentRun {
 public:
  // The object keeps references to job, client and agent, so they must outlive the run; run_agent
  // builds it as a temporary inside the call.
  AgentRun(const AgentJob& job, const RpcClient& client, const Json& ai, Dialect dialect,
           const Json& agent)
      : job_(job),
        client_(client),
        dialect_(dialect),
        agent_(agent),
        prefix_(job_prefix(job.identity)),
        limits_(read_limits(ai)),
        settings_(read_ai_settings(ai, dialect)) {
    // Voice settings exist only when the job carries a duplex value; without them neither the
    // opener nor piece delivery runs.
    if (job.duplex) voice_ = parse_duplex_settings(*job.duplex);
  }

  AgentOutcome run();

 private:
  // Ends the run when the tool turn does; nothing to go on with the next turn.
  std::optional<AgentOutcome> tool_turn(const ModelReply& reply);
  // The outbound request of a step and its report to the server, which may replace the
  // step's result and `fine`.
  void fetch_for_tool(StepRecord& step, const FuoriRequest& request);
  std::optional<std::string> conclude(std::string_view answer, bool gia_consegnato) {
    return submit_conclusion(client_, job_.identity, answer, tokens_, agent_, gia_consegnato);
  }

  const AgentJob& job_;
  const RpcClient& client_;
  Dialect dialect_;
  const Json& agent_;
  std::string prefix_;
  AgentLimits limits_;
  AiSettings settings_;
  std::optional<DuplexSettings> voice_;

  History history_;
  int64_t turn_ = 0;
  // Counts the prompts sent because the model answered with no tool calls; bounded by max_spinte.
  int64_t nudges_ = 0;
  int64_t refusals_ = 0;
  int64_t tokens_ = 0;
  // Once any tool turn has happened, answers without tools are concluded instead of nudged.
  bool tool_turn_seen_ = false;
  // Failure count per tool name plus canonical arguments, so the same call with its members in
  // another order counts as one signature.
  std::map<std::string, uint32_t> failures_;
};

AgentOutcome AgentRun::run() {
  // When the opener is overtaken, an empty conclusion marked as already delivered is sent, its
  // answer ignored, and the run ends Delivered without calling the model.
  if (voice_ && voice_->audio &&
      deliver_opener(job_.piper, client_, job_.identity, *voice_) == OpenerOutcome::kOvertaken) {
    log_line(prefix_ + ": superato prima ancora di iniziare");
    conclude("", /*gia_consegnato=*/true);
    return AgentOutcome::delivered();
  }
  // The history starts as the server's first messages and grows only through this run.
  history_ = settings_.messages;
  ModelClient model;

  for (;;) {
    // Checked before each model call, so at most max_iterazioni calls are made: with 8, the ninth
    // pass through the loop stops here.
    if (turn_ >= limits_.max_iterazioni) {
      std::string giri = "giri esauriti (" + std::to_string(limits_.max_iterazioni) + ")";
      if (refusals_ > 0) {
        return AgentOutcome::failed(giri + " dopo " + std::to_string(refusals_) +
                                    " solleciti di Odoo: il modello non ha prodotto un risultato "
                                    "consultabile");
      }
      // With no refusals so far, an empty conclusion is tried; conclude gives nothing when "done"
      // accepts it or cannot be reached, and both end Delivered.
      if (!conclude("", /*gia_consegnato=*/false)) return AgentOutcome::delivered();
      return AgentOutcome::failed(giri + ": il modello non ha prodotto un risultato consultabile");
    }

    Result<ModelReply> reply = ask_model(model, dialect_, settings_, history_);
    if (!reply) return AgentOutcome::failed(reply.error());
    // The turn counts only after a reply arrives; a failed model call ends the run at once without
    // retrying.
    ++turn_;
    tokens_ = add_tokens(tokens_, reply->tokens);

    if (!reply->calls.empty()) {
      if (auto end = tool_turn(*reply)) return *end;
      continue;
    }

    // With max_spinte 2 and no tool turn seen, the replies of turns 1 and 2 are nudged and that of
    // turn 3 is concluded. The nudged reply itself is not kept in the history, only the nudge.
    if (nudges_ < limits_.max_spinte && !tool_turn_seen_) {
      ++nudges_;
      log_line(prefix_ + ": nessuno strumento al giro " + std::to_string(turn_) + ", spinta " +
               std::to_string(nudges_) + "/" + std::to_string(limits_.max_spinte));
      history_.push_back(Json{{"content", limits_.testo_spinta}, {"role", "user"}});
      continue;
    }

    bool gia_consegnato = false;
    // With piece delivery on, the text goes out through deliver_pieces first, and its result tells
    // the server whether the answer has already reached the user.
    if (voice_ && voice_->pezzi) {
      gia_consegnato = deliver_pieces(job_.piper, client_, job_.identity, *voice_, reply->text);
    }
    std::optional<std::string> refusal = conclude(reply->text, gia_consegnato);
    if (!refusal) return AgentOutcome::delivered();
    ++refusals_;
    if (refusals_ > kMaxRefusals) {
      return AgentOutcome::failed("Odoo ha rifiutato la conclusione " +
                                  std::to_string(kMaxRefusals) +
                                  " volte di seguito: mi fermo qui.");
    }
    log_line(prefix_ + ": conclusione rifiutata da Odoo (rifiuto " + std::to_string(refusals_) +
             "), si prosegue");
    // Both the refused answer and the server's reason go into the history, so the next model call
    // sees why it must continue.
    history_.push_back(reply->assistant_message);
    history_.push_back(Json{{"content", *refusal}, {"role", "user"}});
  }
}

std::optional<AgentOutcome> AgentRun::tool_turn(const ModelReply& reply) {
  // The assistant message carrying the calls goes in before any of their results, which refer to
  // its call ids.
  history_.push_back(reply.assistant_message);
  std::vector<std::string> names;
  for (const ToolCall& call : reply.calls) names.push_back(call.name);
  log_line(prefix_ + ": giro " + std::to_string(turn_) + " — " +
           std::to_string(reply.calls.size()) + " strumenti a Odoo (" + join(names, ", ") + ")");

  Json params = job_.identity.params();
  params["calls"] = call_records(reply.calls);
  Result<Json, RpcError> answer = client_.call("tools", params);
  if (!answer)
    return AgentOutcome::failed("esecuzione strumenti fallita: " + answer.error().text());
  // Only an explicit true suspends; the child id may be absent, and nothing is written to the
  // history.
  if (bool_member(*answer, "sospeso") == true) {
    return AgentOutcome::suspended(int64_member(*answer, "job_figlio"));
  }

  Json blocks = Json::array();
  // Steps are handled in the server's order; a closing step returns at once, and the results of
  // later steps are never written to the history.
  for (StepRecord& step : read_steps(*answer, reply.calls)) {
    if (step.fuori) {
      if (std::optional<FuoriRequest> request = parse_request(*step.fuori)) {
        fetch_for_tool(step, *request);
      }
    }
    if (step.fine) {
      log_line(prefix_ + ": strumento `" + step.tool + "` ha chiuso il giro");
      return AgentOutcome::closed(closing_result(*step.fine, tokens_));
    }
    // A call missing from the reply is signed with empty arguments, so all such failures of one
    // tool share one count.
    if (is_failed_result(step.result)) {
      const ToolCall* call = call_with_id(reply.calls, step.id);
      std::string signature = step.tool + "|" + canonical_json(call ? call->args : Json::object());
      uint32_t& count = failures_[signature];
      // The count saturates instead of wrapping back to zero.
      if (count < std::numeric_limits<uint32_t>::max()) ++count;
      // The stop is checked before the warning: with the defaults 2 and 3, the first failure
      // passes unchanged, the second is prefixed with the warning, and the third fails the job.
      if (count >= limits_.ripetizioni_stop) {
        return AgentOutcome::failed(limits_.testo_stop_ripetizioni);
      }
      if (count >= limits_.ripetizioni_avviso) {
        step.result = limits_.testo_ripetizione_bloccata + "\n" + step.result;
      }
    }
    Json entry = tool_result_entry(settings_.result_form, step.id, step.result);
    // ToolMessage gives one message per result; UserToolResult collects the blocks into one user
    // message after the loop.
    if (settings_.result_form == ResultForm::ToolMessage) {
      history_.push_back(std::move(entry));
    } else {
      blocks.push_back(std::move(entry));
    }
  }
  if (!blocks.empty()) history_.push_back(Json{{"content", blocks}, {"role", "user"}});
  // Set even when the turn wrote no results, which ends nudging for the rest of the run.
  tool_turn_seen_ = true;
  return std::nullopt;
}

void AgentRun::fetch_for_tool(StepRecord& step, const FuoriRequest& request) {
  Json params = job_.identity.params();
  // A step without arguments sends null; the fetched response goes under "risposta".
  params["args"] = step.args ? *step.args : Json(nullptr);
  params["risposta"] = fetch(request);
  params["tool"] = step.tool;
  Result<Json, RpcError> answer = client_.call("tool-esterno", params);
  // On failure the step keeps its `fine` and gets an {"error":text} result, so it goes on like any
  // other tool result.
  if (!answer) {
    std::string error = answer.error().text();
    log_line(prefix_ + ": `tool-esterno` per `" + step.tool + "` fallito: " + error);
    step.result = dump_compact(Json{{"error", error}});
    return;
  }
  // On success both the result and the closing value come from the server's answer, which may
  // close the turn.
  step.result = read_risultato(*answer);
  step.fine = read_fine(*answer);
}

}  // namespace

AgentOutcome run_agent(const AgentJob& job, const RpcClient& client, const Json& ai,
                       Dialect dialect, const Json& agent) {
  return AgentRun(job, client, ai, dialect, agent).run();
}

std::optional<std::string> submit_conclusion(const RpcClient& client, const JobIdentity& job,
                                             std::string_view answer, int64_t tokens,
                                             const Json& agent, bool gia_consegnato) {
  Json params = job.params();
  params["result"] = Json{{"ai", agent},
                          {"gia_consegnato", gia_consegnato},
                          {"text", std::string(answer)},
                          {"tokens", tokens}};
  Result<Json, RpcError> answer_reply = client.call("done", params);
  if (!answer_reply) {
    const RpcError& error = answer_reply.error();
    // A lost lock and any other failure differ only in the log; both give nothing, which callers
    // read as the end of the run.
    if (error.kind == RpcError::Kind::kLockLost) {
      log_line(job_prefix(job) + ": lock perso (409), esito scartato: " + error.message);
    } else {
      log_line(job_prefix(job) + ": invio della conclusione fallito: " + error.text());
    }
    return std::nullopt;
  }
  // Only "ancora": true counts as a refusal; any other answer is taken as acceptance.
  if (bool_member(*answer_reply, "ancora") != true) return std::nullopt;
  std::optional<std::string> spinta = string_member(*answer_reply, "spinta");
  // A missing or blank reason is replaced by a fixed prompt, so the model always gets a non-empty
  // text.
  if (spinta && !trim(*spinta).empty()) return spinta;
  return "Continua: manca ancora il risultato da consultare.";
}

}  // namespace quillon
