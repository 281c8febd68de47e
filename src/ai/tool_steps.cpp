/*
 * Translates between one model turn's tool calls and the server's step-by-step answers:
 * call_records sends the calls out, read_steps reads the answers back and fills each step's
 * missing id, tool and args from the matching call, and the smaller readers pick single fields out
 * of a step or a tool result.
 */
#include "ai/tool_steps.h"

namespace quillon {

Json call_records(const std::vector<ToolCall>& calls) {
  Json records = Json::array();
  for (const ToolCall& call : calls) {
    records.push_back(Json{{"args", call.args}, {"id", call.id}, {"tool", call.name}});
  }
  return records;
}

std::string read_risultato(const Json& object) {
  const Json* risultato = member(object, "risultato");
  if (!risultato || risultato->is_null()) return "";
  if (risultato->is_string()) return risultato->get<std::string>();
  return dump_compact(*risultato);
}

std::optional<Json> read_fine(const Json& object) {
  const Json* fine = member(object, "fine");
  if (!fine || !fine->is_object() || fine->empty()) return std::nullopt;
  return *fine;
}

const ToolCall* call_with_id(const std::vector<ToolCall>& calls, const std::string& id) {
  for (const ToolCall& call : calls) {
    if (call.id == id) return &call;
  }
  return nullptr;
}

std::vector<StepRecord> read_steps(const Json& tools_result, const std::vector<ToolCall>& calls) {
  std::vector<StepRecord> steps;
  const Json* esiti = member(tools_result, "esiti");
  if (!esiti || !esiti->is_array()) return steps;
  for (size_t i = 0; i < esiti->size(); ++i) {
    const Json& element = esiti->at(i);
    StepRecord step;
    // A step without its own id answers the call at the same position; with neither, the id stays
    // empty, and that empty id is still looked up below.
    if (auto id = string_member(element, "id")) {
      step.id = *id;
    } else if (i < calls.size()) {
      step.id = calls[i].id;
    }
    // Tool and args fall back to this call, matched by id, not to the call at position i.
    const ToolCall* call = call_with_id(calls, step.id);
    if (auto tool = string_member(element, "tool")) {
      step.tool = *tool;
    } else if (call) {
      step.tool = call->name;
    }
    step.result = read_risultato(element);
    step.fine = read_fine(element);
    if (const Json* fuori = member(element, "fuori"); fuori && fuori->is_object()) {
      step.fuori = *fuori;
    }
    // A null args counts as absent, so the call's args take its place.
    if (const Json* args = member(element, "args"); args && !args->is_null()) {
      step.args = *args;
    } else if (call) {
      step.args = call->args;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

bool is_failed_result(const std::string& result) {
  auto parsed = parse_json(result);
  if (!parsed) return false;
  const Json* error = member(*parsed, "error");
  if (!error || error->is_null()) return false;
  // Text that is not JSON never counts as a failure; an error of false or 0 does, and only the
  // empty string does not.
  return !(error->is_string() && error->get<std::string>().empty());
}

Json closing_result(const Json& fine, int64_t tokens) {
  Json result = {{"tokens", tokens}};
  if (auto url = string_member(fine, "url")) result["url"] = *url;
  if (auto id = int64_member(fine, "magic_link_id")) result["magic_link_id"] = *id;
  return result;
}

}  // namespace quillon
