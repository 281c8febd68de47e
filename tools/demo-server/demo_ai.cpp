/*
 * Runs a scripted chat-completions model for the demo server and supplies the matching sample AI
 * job and tool results. The constructor serves one route on a free loopback port, and sample_job
 * points base_url at that port. A run takes two model turns: the first asks for cerca_cliente,
 * tools() answers that call with a fixed balance, and the second turn reads that result from the
 * last message and writes the final answer.
 */
#include "demo_ai.h"

#include <httplib.h>

#include "demo_console.h"

using quillon::dump_compact;
using quillon::Json;

namespace {

Json tool_declarations() {
  Json nome = {{"description", "Nome o parte del nome del cliente"}, {"type", "string"}};
  Json parameters = {{"properties", {{"nome", nome}}}, {"required", {"nome"}}, {"type", "object"}};
  Json function = {{"description", "Cerca un cliente per nome e dà il suo saldo aperto"},
                   {"name", "cerca_cliente"},
                   {"parameters", parameters}};
  return Json::array({Json{{"function", function}, {"type", "function"}}});
}

// Wraps one assistant message in a single-choice completion with finish_reason stop, and `tokens`
// fills usage.total_tokens.
Json chat_reply(const Json& message, int64_t tokens) {
  return {{"choices",
           Json::array({Json{{"finish_reason", "stop"}, {"index", 0}, {"message", message}}})},
          {"model", "demo-copione"},
          {"usage", {{"total_tokens", tokens}}}};
}

// The script: without a tool result in the conversation, ask for the tool; with one, answer.
Json scripted_answer(const Json& request) {
  const Json* messages = quillon::member(request, "messages");
  const Json* last =
      messages && messages->is_array() && !messages->empty() ? &messages->back() : nullptr;
  // Only the last message decides the turn, so any conversation that ends in a tool message gets
  // the final answer.
  if (last && quillon::string_member(*last, "role") == "tool") {
    auto content = quillon::string_member(*last, "content").value_or("");
    auto found = quillon::parse_json(content);
    // When the tool content is not a JSON object or has no saldo_aperto, this fallback sentence
    // stays.
    std::string text = "Non sono riuscito a leggere il saldo.";
    if (found && found->is_object() && quillon::member(*found, "saldo_aperto")) {
      text = "Il cliente " + quillon::string_member(*found, "cliente").value_or("?") +
             " deve ancora pagare " + dump_compact((*found)["saldo_aperto"]) + " euro.";
    }
    return chat_reply({{"content", text}, {"role", "assistant"}}, 64);
  }
  // arguments is a JSON string, not an object, which is how the chat-completions tool-call shape
  // carries it.
  Json call = {{"function", {{"arguments", R"({"nome":"Rossi"})"}, {"name", "cerca_cliente"}}},
               {"id", "call_demo_1"},
               {"type", "function"}};
  return chat_reply(
      {{"content", nullptr}, {"role", "assistant"}, {"tool_calls", Json::array({call})}}, 42);
}

}  // namespace

DemoAi::DemoAi() : model_(std::make_unique<httplib::Server>()) {
  model_->Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    auto request = quillon::parse_json(req.body);
    // A body that does not parse gets a 400 and never reaches the script.
    if (!request) {
      res.status = 400;
      res.set_content(R"({"error":"corpo non JSON"})", "application/json");
      return;
    }
    res.set_content(dump_compact(scripted_answer(*request)), "application/json");
  });
  port_ = model_->bind_to_any_port("127.0.0.1");
  // bind_to_any_port gives a negative value when it fails. In that case no thread starts, and the
  // destructor skips the join.
  if (port_ > 0) {
    thread_ = std::thread([this] { model_->listen_after_bind(); });
    say("scripted model for the AI sample job on http://127.0.0.1:" + std::to_string(port_) +
        "/v1");
  }
}

DemoAi::~DemoAi() {
  // stop() ends listen_after_bind, so the join below can return.
  model_->stop();
  if (thread_.joinable()) thread_.join();
}

Json DemoAi::sample_job() const {
  Json ai = {
      {"formato", "openai"},
      {"provider", "demo"},
      {"model", "demo-copione"},
      {"base_url", "http://127.0.0.1:" + std::to_string(port_) + "/v1"},
      {"api_key", "demo-non-segreta"},
      {"system_prompt", "Sei l'assistente contabile dell'azienda. Usa gli strumenti."},
      {"tools", tool_declarations()},
      {"messages", Json::array({Json{{"content", "Quanto deve ancora pagarci il cliente Rossi?"},
                                     {"role", "user"}}})},
      {"limiti", {{"max_iterazioni", 4}}},
  };
  // The job names the assistente action of kind ai.agentic and carries the model settings under
  // ai, with at most four iterations.
  return {{"action", "assistente"},
          {"ai", ai},
          {"contesto", {{"ruolo", "amministrazione"}, {"utente", "Giulia"}}},
          {"kind", "ai.agentic"},
          {"model", "quillon.ai_job"},
          {"params", Json::object()}};
}

Json DemoAi::tools(const Json& params) const {
  Json esiti = Json::array();
  const Json* calls = quillon::member(params, "calls");
  if (calls && calls->is_array()) {
    for (const Json& call : *calls) {
      std::string tool = quillon::string_member(call, "tool").value_or("");
      Json step = {{"id", quillon::string_member(call, "id").value_or("")}};
      if (tool == "cerca_cliente") {
        // Every cerca_cliente call gets the same fixed customer and balance, whatever its args.
        step["risultato"] = {{"cliente", "Rossi S.r.l."}, {"saldo_aperto", 1250.4}};
      } else {
        // An unknown tool still gets a step with its id, carrying an error object, so each call
        // has exactly one entry in esiti.
        step["risultato"] = {{"error", "strumento sconosciuto: " + tool}};
      }
      const Json* args = quillon::member(call, "args");
      say("⚙ tool `" + tool + "` " + (args ? dump_compact(*args) : "{}") + " → " +
          dump_compact(step["risultato"]));
      esiti.push_back(step);
    }
  }
  return {{"esiti", esiti}};
}
