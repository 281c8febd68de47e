// The model's reply in dialect-free form, and how each dialect's reply body is read into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/ai_settings.h"
#include "common/json.h"
#include "common/result.h"

namespace quillon {

// One tool call asked for by the model.
struct ToolCall {
  std::string id;
  std::string name;  // never empty
  Json args;         // as a rule an object
};

struct ModelReply {
  std::string text;             // empty when the model gave none
  std::vector<ToolCall> calls;  // in the model's order
  int64_t tokens = 0;           // what the exchange cost, as the service reports it
  Json assistant_message;       // the model's message as it goes into the history
};

// Reads the parsed body of a successful response. Calls that cannot be read are dropped or
// given empty arguments; only a reply without its message is a failure.
Result<ModelReply> parse_reply(Dialect dialect, const Json& body);

// a + b, held at the ends of the signed 64-bit range instead of overflowing.
int64_t add_tokens(int64_t a, int64_t b);

}  // namespace quillon
