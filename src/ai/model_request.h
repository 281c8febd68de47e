// One request to the model service in either dialect: URL, headers in order and JSON body.
#pragma once

#include <string>

#include "ai/ai_settings.h"
#include "common/json.h"
#include "platform/http.h"

namespace quillon {

// Where requests of the Anthropic-style dialect go when the job names no base_url.
inline constexpr const char* kAnthropicDefaultUrl = "https://api.anthropic.com/v1/messages";

struct ModelRequest {
  std::string url;
  HttpHeaders headers;
  Json body;
};

// The messages are a copy of the history, flattened last when the settings ask for it.
ModelRequest build_request(Dialect dialect, const AiSettings& settings, const History& history);

}  // namespace quillon
