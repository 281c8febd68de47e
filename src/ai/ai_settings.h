// What an AI job's `ai` object says about the model exchange: the dialect spoken to the
// model service, the request settings and how tool results go back into the conversation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace quillon {

enum class Dialect { OpenAi, Anthropic };

// How one tool result is written back into the conversation.
enum class ResultForm {
  ToolMessage,     // {"role":"tool","tool_call_id":id,"content":text}, one message each
  UserToolResult,  // {"type":"tool_result","tool_use_id":id,"content":text} blocks of one turn
};

// The conversation as sent to the model, message by message.
using History = std::vector<Json>;

struct AiSettings {
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string system_prompt;
  Json tools = Json::array();  // passed on unchanged; sent only as a non-empty array
  int64_t max_tokens = 4096;
  double temperature = 0.3;
  ResultForm result_form = ResultForm::ToolMessage;
  bool normalize_messages = false;
  History messages;  // the first history of the conversation
};

// `formato`, trimmed and lower-cased: "anthropic" gives Anthropic, any other text OpenAi.
Dialect read_dialect(const Json& ai);

// "OpenAi" or "Anthropic".
std::string_view dialect_name(Dialect dialect);

// `forma_risultati`, trimmed and lower-cased: "user_tool_result" or "tool"; any other text,
// or none, gives the dialect's native form.
ResultForm read_result_form(const Json& ai, Dialect dialect);

// Every member that is absent or of another JSON type counts as its default.
AiSettings read_ai_settings(const Json& ai, Dialect dialect);

}  // namespace quillon
