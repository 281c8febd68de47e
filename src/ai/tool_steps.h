// The server's answer to one tool turn, step by step: which call each step answers, the
// result text that goes back to the model, and what else the step asks for (closing the
// turn, an outbound request on the tool's behalf).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/model_reply.h"
#include "common/json.h"

namespace quillon {

struct StepRecord {
  std::string id;
  std::string tool;
  std::string result;
  std::optional<Json> fine;   // a non-empty object: the step closes the turn
  std::optional<Json> fuori;  // an object: the outbound request to make for the tool
  std::optional<Json> args;
};

// The tool calls of one turn as the server receives them: {"args","id","tool"} records.
Json call_records(const std::vector<ToolCall>& calls);

// The `esiti` of a "tools" result, read against this turn's calls; none when absent or not
// an array.
std::vector<StepRecord> read_steps(const Json& tools_result, const std::vector<ToolCall>& calls);

// `risultato`: absent or null gives "", a string itself, anything else its compact JSON.
std::string read_risultato(const Json& object);

// `fine`: a non-empty object, or none.
std::optional<Json> read_fine(const Json& object);

// The first call of the turn with this id, or none.
const ToolCall* call_with_id(const std::vector<ToolCall>& calls, const std::string& id);

// Whether a tool's result reports a failure: JSON text of an object whose `error` is present,
// not null and not the empty string.
bool is_failed_result(const std::string& result);

// {"tokens": tokens}, with `url` (a string) and `magic_link_id` (an integer) of the `fine`.
Json closing_result(const Json& fine, int64_t tokens);

}  // namespace quillon
