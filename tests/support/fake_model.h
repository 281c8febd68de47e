// FakeModel: a stand-in for an OpenAI-style or Anthropic-style model service, for tests and
// the demo. A real HTTP server on 127.0.0.1 (random port) that answers every POST, records
// each request and replies from a queue, then from its handler, then from its default.
//
//   FakeModel model;
//   model.script(openai_text("Fatto.", 12));
//   ai["base_url"] = model.url() + "/v1";
//   ... run the job ...
//   model.requests()[0].body  // the exact compact JSON text the worker sent
//
// The reply builders make the dialects' reply bodies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quillon::testing {

class LoopbackServer;

struct ModelRequestRecord {
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string header(const std::string& name) const;  // first match, case-insensitive; "" if none
  bool has_header(const std::string& name) const;
  Json json() const;  // the body parsed; null when it is not JSON
};

struct ModelReplyScript {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"choices":[{"message":{"content":text,"role":"assistant"}}],"usage":{"total_tokens":n}}
ModelReplyScript openai_text(const std::string& text, int64_t total_tokens = 0);
// An assistant message with tool_calls, each {"function":{"arguments":<text>,"name"},"id",
// "type":"function"}; `calls` holds (id, name, arguments as JSON text).
ModelReplyScript openai_tool_calls(
    const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
    int64_t total_tokens = 0);
// {"content":[{"text":text,"type":"text"}],"role":"assistant","usage":{...}}
ModelReplyScript anthropic_text(const std::string& text, int64_t input_tokens = 0,
                                int64_t output_tokens = 0);
// content blocks of type tool_use; `calls` holds (id, name, input).
ModelReplyScript anthropic_tool_use(
    const std::vector<std::tuple<std::string, std::string, Json>>& calls, int64_t input_tokens = 0,
    int64_t output_tokens = 0);
ModelReplyScript json_reply(const Json& body, int status = 200);

class FakeModel {
 public:
  using Handler = std::function<ModelReplyScript(const ModelRequestRecord&)>;

  FakeModel();
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  void script(ModelReplyScript reply);  // queued, used once
  void set_handler(Handler handler);
  void set_default(ModelReplyScript reply);

  std::vector<ModelRequestRecord> requests() const;

 private:
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::vector<ModelRequestRecord> requests_;
  std::vector<ModelReplyScript> queued_;
  Handler handler_;
  ModelReplyScript default_;
};

}  // namespace quillon::testing
