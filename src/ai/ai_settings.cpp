/*
 * Reads the dialect, the result form and the request settings out of an AI job's `ai` object.
 * Every reader falls back to a default instead of failing. read_ai_settings takes the dialect
 * already read, so the result form can default to that dialect's native form.
 */
#include "ai/ai_settings.h"

#include "common/text.h"

namespace quillon {

namespace {

// The fallback is used whenever string_member gives no text for the name.
std::string string_or(const Json& object, std::string_view name, std::string fallback) {
  auto value = string_member(object, name);
  return value ? *value : fallback;
}

}  // namespace

Dialect read_dialect(const Json& ai) {
  // " Anthropic " becomes "anthropic" and selects Anthropic; an absent `formato` reads as
  // "openai".
  std::string formato = ascii_lower(trim(string_or(ai, "formato", "openai")));
  return formato == "anthropic" ? Dialect::Anthropic : Dialect::OpenAi;
}

std::string_view dialect_name(Dialect dialect) {
  return dialect == Dialect::Anthropic ? "Anthropic" : "OpenAi";
}

ResultForm read_result_form(const Json& ai, Dialect dialect) {
  std::string form = ascii_lower(trim(string_or(ai, "forma_risultati", "")));
  if (form == "user_tool_result") return ResultForm::UserToolResult;
  if (form == "tool") return ResultForm::ToolMessage;
  return dialect == Dialect::Anthropic ? ResultForm::UserToolResult : ResultForm::ToolMessage;
}

AiSettings read_ai_settings(const Json& ai, Dialect dialect) {
  AiSettings s;
  s.base_url = string_or(ai, "base_url", "");
  s.model = string_or(ai, "model", "");
  s.api_key = string_or(ai, "api_key", "");
  s.system_prompt = string_or(ai, "system_prompt", "");
  // Copied whatever its JSON type; build_request sends it only when it is a non-empty array.
  if (const Json* tools = member(ai, "tools")) s.tools = *tools;
  // No range check is made here; the integer goes into the request as it is.
  if (auto max_tokens = int64_member(ai, "max_tokens")) s.max_tokens = *max_tokens;
  // Any JSON number is accepted, so an integer 1 gives 1.0.
  if (const Json* t = member(ai, "temperature"); t && t->is_number()) {
    s.temperature = t->get<double>();
  }
  s.result_form = read_result_form(ai, dialect);
  s.normalize_messages = bool_member(ai, "normalizza_messaggi").value_or(false);
  // Copied element by element only from an array; any other value leaves the history empty.
  if (const Json* messages = member(ai, "messages"); messages && messages->is_array()) {
    s.messages.assign(messages->begin(), messages->end());
  }
  return s;
}

}  // namespace quillon
