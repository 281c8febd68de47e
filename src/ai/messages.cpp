/*
 * Builds tool result entries in either form and flattens structured message contents into text.
 * flatten_content and flatten_element call each other, so a "text" member that is itself
 * structured is flattened again, at any depth.
 */
#include "ai/messages.h"

namespace quillon {

namespace {

// A typed text or tool_result block gives its string member, or its whole compact JSON when that
// member is not a string. An untyped object with "text" recurses: {"text":["a","b"]} gives "a\nb".
std::string flatten_element(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_object()) {
    std::string type = string_member(element, "type").value_or("");
    if (type == "text") {
      auto text = string_member(element, "text");
      return text ? *text : dump_compact(element);
    }
    if (type == "tool_result") {
      auto content = string_member(element, "content");
      return content ? *content : dump_compact(element);
    }
    if (const Json* text = member(element, "text")) return flatten_content(*text);
  }
  return dump_compact(element);
}

}  // namespace

Json tool_result_entry(ResultForm form, std::string_view call_id, std::string_view text) {
  if (form == ResultForm::UserToolResult) {
    return {{"content", std::string(text)},
            {"tool_use_id", std::string(call_id)},
            {"type", "tool_result"}};
  }
  return {{"content", std::string(text)}, {"role", "tool"}, {"tool_call_id", std::string(call_id)}};
}

void normalize_messages(History& messages) {
  for (Json& message : messages) {
    // Messages that are not objects, and string, null or number contents, are left untouched.
    if (!message.is_object()) continue;
    auto it = message.find("content");
    if (it == message.end() || !(it->is_array() || it->is_object())) continue;
    *it = flatten_content(*it);
  }
}

std::string flatten_content(const Json& content) {
  // Null gives an empty text rather than "null".
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string text;
    bool first = true;
    for (const Json& element : content) {
      // The separator goes before every element but the first: ["a",{"type":"text","text":"b"}]
      // gives "a\nb".
      if (!first) text += '\n';
      first = false;
      text += flatten_element(element);
    }
    return text;
  }
  if (content.is_object()) return flatten_element(content);
  return dump_compact(content);
}

}  // namespace quillon
