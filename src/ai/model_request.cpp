/*
 * Builds the URL, headers and body of one model call from the settings and the history. Both
 * dialects share model, messages, max_tokens, temperature and tools, and differ in the place of
 * the system prompt, the endpoint and the credential header.
 */
#include "ai/model_request.h"

#include "ai/messages.h"
#include "common/text.h"

namespace quillon {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool has_tools(const AiSettings& settings) {
  return settings.tools.is_array() && !settings.tools.empty();
}

}  // namespace

ModelRequest build_request(Dialect dialect, const AiSettings& settings, const History& history) {
  ModelRequest request;
  History messages;
  // OpenAi takes the system prompt as a first message; Anthropic gets it as the top-level "system"
  // member.
  if (dialect == Dialect::OpenAi && !settings.system_prompt.empty()) {
    messages.push_back({{"content", settings.system_prompt}, {"role", "system"}});
  }
  messages.insert(messages.end(), history.begin(), history.end());
  // Normalization works on this copy, system message included; the history itself is left
  // unchanged.
  if (settings.normalize_messages) normalize_messages(messages);

  Json& body = request.body;
  body = Json::object();
  body["model"] = settings.model;
  body["messages"] = Json(messages);
  body["max_tokens"] = settings.max_tokens;
  body["temperature"] = settings.temperature;
  if (has_tools(settings)) body["tools"] = settings.tools;

  request.headers.emplace_back("Content-Type", "application/json");
  if (dialect == Dialect::Anthropic) {
    // A blank base_url selects kAnthropicDefaultUrl; any other gets "/messages" appended.
    if (trim(settings.base_url).empty()) {
      request.url = kAnthropicDefaultUrl;
    } else {
      request.url = without_trailing_slashes(settings.base_url) + "/messages";
    }
    // x-api-key is sent even when the key is empty, while OpenAi leaves out Authorization in that
    // case.
    request.headers.emplace_back("x-api-key", settings.api_key);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    if (!settings.system_prompt.empty()) body["system"] = settings.system_prompt;
  } else {
    request.url = without_trailing_slashes(settings.base_url) + "/chat/completions";
    if (!settings.api_key.empty()) {
      request.headers.emplace_back("Authorization", "Bearer " + settings.api_key);
    }
    // "auto" is set only when tools are sent.
    if (has_tools(settings)) body["tool_choice"] = "auto";
  }
  return request;
}

}  // namespace quillon
