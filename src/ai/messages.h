// Messages the worker writes into the conversation itself: tool results in either form, and
// the flattening of structured contents into plain text for services that accept only text.
#pragma once

#include <string>
#include <string_view>

#include "ai/ai_settings.h"
#include "common/json.h"

namespace quillon {

// ToolMessage: the whole message; UserToolResult: one block for the turn's user message.
Json tool_result_entry(ResultForm form, std::string_view call_id, std::string_view text);

// Replaces every array or object `content` of the messages by its flattened text.
void normalize_messages(History& messages);

// A content value as plain text: text blocks by their text, tool results by their content,
// anything unknown as its compact JSON; array elements on lines of their own.
std::string flatten_content(const Json& content);

}  // namespace quillon
