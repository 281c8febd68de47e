/*
 * Sends one model request over the job's HTTP client and turns every failure into a text with the
 * api key masked. Covered are transport errors, statuses of 400 or more, unreadable bodies and
 * bodies that are not JSON. A successful body goes to parse_reply.
 */
#include "ai/model_client.h"

#include "ai/model_request.h"
#include "common/text.h"

namespace quillon {

namespace {

constexpr size_t kErrorBodyChars = 500;

// A service may echo the credential it was given (in an error body, for instance); it never
// leaves the worker in a failure text.
std::string without_key(std::string text, const std::string& api_key) {
  if (api_key.empty()) return text;
  // The search resumes 3 characters past the replacement's start, right after "***", so inserted
  // text is never searched again: key "k" in "kk" gives "******".
  for (size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 3)) {
    text.replace(at, api_key.size(), "***");
  }
  return text;
}

}  // namespace

ModelClient::ModelClient() : http_(/*pooled=*/true) {}

Result<HttpResponse> ModelClient::post(const std::string& url, const HttpHeaders& headers,
                                       std::string body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = std::move(body);
  // Reads get the longest limit, 180 s, for the model's answer.
  request.connect_timeout = std::chrono::seconds(20);
  request.read_timeout = std::chrono::seconds(180);
  request.write_timeout = std::chrono::seconds(60);
  return http_.send(request);
}

Result<ModelReply> ask_model(const ModelClient& client, Dialect dialect, const AiSettings& settings,
                             const History& history) {
  ModelRequest request = build_request(dialect, settings, history);
  auto response = client.post(request.url, request.headers, dump_compact(request.body));
  if (!response) {
    return fail(without_key("modello irraggiungibile: " + response.error(), settings.api_key));
  }
  // Checked before the body error, so a failing status with an unreadable body still reports the
  // status, with an empty text.
  if (response->status >= 400) {
    std::string text = response->body_error ? "" : utf8_lossy(response->body);
    // The key is masked before cutting to 500 characters; cutting first could leave part of a key
    // that the full-key search would no longer find.
    text = first_chars(without_key(std::move(text), settings.api_key), kErrorBodyChars);
    return fail("il modello ha risposto HTTP " + std::to_string(response->status) + ": " + text);
  }
  if (response->body_error) {
    return fail(
        without_key("risposta del modello non JSON: Failed to read JSON: " + *response->body_error,
                    settings.api_key));
  }
  // Parsed only after the status and the body read have both passed.
  auto body = parse_json(response->body);
  if (!body) {
    return fail(without_key("risposta del modello non JSON: Failed to read JSON: " + body.error(),
                            settings.api_key));
  }
  return parse_reply(dialect, *body);
}

}  // namespace quillon
