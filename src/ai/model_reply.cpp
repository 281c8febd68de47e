/*
 * Reads each dialect's response body into ModelReply: OpenAi replies from choices[0].message and
 * its tool_calls, Anthropic replies from their content blocks. Both keep the assistant message for
 * the history and count tokens from usage. add_tokens is the saturating sum used for token totals
 * here and in the agent loop.
 */
#include "ai/model_reply.h"

#include <limits>

namespace quillon {

namespace {

Json arguments_of(const Json& function) {
  const Json* arguments = member(function, "arguments");
  // Missing arguments, or a string that is not valid JSON, give an empty object; any non-string
  // value passes unchanged.
  if (!arguments) return Json::object();
  if (arguments->is_string()) {
    auto parsed = parse_json(arguments->get<std::string>());
    return parsed ? *parsed : Json::object();
  }
  return *arguments;
}

Result<ModelReply> parse_openai(const Json& body) {
  const Json* choices = member(body, "choices");
  // The only failure: choices missing, not an array, empty, or without a message in its first
  // element.
  if (!choices || !choices->is_array() || choices->empty() || !member(choices->at(0), "message")) {
    return fail("risposta del modello senza choices[0].message");
  }
  const Json& message = *member(choices->at(0), "message");
  ModelReply reply;
  // A content that is not a string, such as null beside tool calls, gives an empty text.
  reply.text = string_member(message, "content").value_or("");
  if (const Json* tool_calls = member(message, "tool_calls");
      tool_calls && tool_calls->is_array()) {
    for (size_t i = 0; i < tool_calls->size(); ++i) {
      const Json& element = tool_calls->at(i);
      const Json* function_member = member(element, "function");
      // Without a "function" member the element itself is read as the function, so flat
      // {"name","arguments"} entries are also accepted.
      const Json& function = function_member ? *function_member : element;
      ToolCall call;
      call.name = string_member(function, "name").value_or("");
      // A nameless call is skipped but the index still advances, so a third call without an id is
      // named "call_2".
      if (call.name.empty()) continue;
      call.id = string_member(element, "id").value_or("call_" + std::to_string(i));
      call.args = arguments_of(function);
      reply.calls.push_back(std::move(call));
    }
  }
  if (const Json* usage = member(body, "usage")) {
    reply.tokens = int64_member(*usage, "total_tokens").value_or(0);
  }
  // The message is kept whole, tool_calls included, so the history replays exactly what the model
  // sent.
  reply.assistant_message = message;
  return reply;
}

Result<ModelReply> parse_anthropic(const Json& body) {
  const Json* content = member(body, "content");
  if (!content || !content->is_array()) return fail("risposta del modello senza content");
  ModelReply reply;
  for (const Json& block : *content) {
    std::string type = string_member(block, "type").value_or("");
    if (type == "text") {
      if (auto text = string_member(block, "text")) {
        // Several text blocks are joined with newlines.
        if (!reply.text.empty()) reply.text += '\n';
        reply.text += *text;
      }
    } else if (type == "tool_use") {
      ToolCall call;
      call.name = string_member(block, "name").value_or("");
      if (call.name.empty()) continue;
      // A missing id stays empty; unlike the OpenAi reader, no id is made up.
      call.id = string_member(block, "id").value_or("");
      const Json* input = member(block, "input");
      call.args = input ? *input : Json::object();
      reply.calls.push_back(std::move(call));
    }
  }
  if (const Json* usage = member(body, "usage")) {
    // Input and output tokens are added with saturation.
    reply.tokens = add_tokens(int64_member(*usage, "input_tokens").value_or(0),
                              int64_member(*usage, "output_tokens").value_or(0));
  }
  // Rebuilt as an assistant message around the whole content array, unread block types included.
  reply.assistant_message = {{"content", *content}, {"role", "assistant"}};
  return reply;
}

}  // namespace

Result<ModelReply> parse_reply(Dialect dialect, const Json& body) {
  return dialect == Dialect::Anthropic ? parse_anthropic(body) : parse_openai(body);
}

int64_t add_tokens(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The tests come before the addition, so nothing overflows: a = max−1 and b = 5 give max.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

}  // namespace quillon
