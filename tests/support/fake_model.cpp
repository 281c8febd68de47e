/*
 * Implements FakeModel and the reply builders. The constructor starts a LoopbackServer whose
 * callback records every POST, then picks the reply: the oldest queued script first, else the
 * handler, else the default (status 500 with an error text). mu_ guards the record list, the
 * queue, the handler and the default. The handler is copied under the lock and called after the
 * lock is released. The builders produce compact JSON bodies in two chat-model reply shapes.
 */
#include "support/fake_model.h"

#include "support/loopback_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillon::testing {

namespace {

// Case-insensitive byte compare. Because std::equal is given both ranges, names of different
// lengths never match. The unsigned char cast keeps tolower defined for bytes above 127.
bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Returns the first match in the order received. An empty string also comes back for a header that
// is present with an empty value, which is what has_header tells apart.
std::string ModelRequestRecord::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return "";
}

bool ModelRequestRecord::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return same_name(h.first, name); });
}

Json ModelRequestRecord::json() const {
  auto parsed = parse_json(body);
  // A body that fails to parse becomes null, so tests can index the result without checking it
  // first.
  return parsed ? *parsed : Json(nullptr);
}

ModelReplyScript json_reply(const Json& body, int status) {
  return {status, dump_compact(body), "application/json"};
}

ModelReplyScript openai_text(const std::string& text, int64_t total_tokens) {
  Json message = {{"content", text}, {"role", "assistant"}};
  return json_reply({{"choices", Json::array({Json{{"index", 0}, {"message", message}}})},
                     {"usage", {{"total_tokens", total_tokens}}}});
}

ModelReplyScript openai_tool_calls(
    const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
    int64_t total_tokens) {
  Json tool_calls = Json::array();
  for (const auto& [id, name, arguments] : calls) {
    // The arguments stay a JSON text string inside the function object; they are not parsed.
    tool_calls.push_back(Json{{"function", {{"arguments", arguments}, {"name", name}}},
                              {"id", id},
                              {"type", "function"}});
  }
  // The content is null whenever tool calls are given.
  Json message = {{"content", nullptr}, {"role", "assistant"}, {"tool_calls", tool_calls}};
  return json_reply({{"choices", Json::array({Json{{"index", 0}, {"message", message}}})},
                     {"usage", {{"total_tokens", total_tokens}}}});
}

ModelReplyScript anthropic_text(const std::string& text, int64_t input_tokens,
                                int64_t output_tokens) {
  Json content = Json::array({Json{{"text", text}, {"type", "text"}}});
  return json_reply(
      {{"content", content},
       {"role", "assistant"},
       {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}});
}

ModelReplyScript anthropic_tool_use(
    const std::vector<std::tuple<std::string, std::string, Json>>& calls, int64_t input_tokens,
    int64_t output_tokens) {
  Json content = Json::array();
  for (const auto& [id, name, input] : calls) {
    // Each input is placed as a JSON value, unlike the OpenAI-style builder, which takes the
    // arguments as text.
    content.push_back(Json{{"id", id}, {"input", input}, {"name", name}, {"type", "tool_use"}});
  }
  return json_reply(
      {{"content", content},
       {"role", "assistant"},
       {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}});
}

FakeModel::FakeModel() {
  // The default is set before the server starts, so the very first request already finds it.
  default_ = json_reply({{"error", "nessuna risposta preparata"}}, 500);
  server_ = std::make_unique<LoopbackServer>([this](const LoopbackRequest& req) {
    // Requests other than POST get a 404 and are not recorded.
    if (req.method != "POST") return make_response(404, "text/plain", "not found");
    ModelRequestRecord record;
    record.path = req.path;
    record.body = req.body;
    record.headers = req.headers;
    ModelReplyScript reply;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(record);
      // Queued replies are used first, oldest first. The handler is only copied here and runs
      // after the lock is released, so it may call script or set_default without deadlocking.
      if (!queued_.empty()) {
        reply = std::move(queued_.front());
        queued_.erase(queued_.begin());
      } else if (handler_) {
        handler = handler_;
      } else {
        reply = default_;
      }
    }
    if (handler) reply = handler(record);
    return make_response(reply.status, reply.content_type, reply.body);
  });
  port_ = server_->port();
}

FakeModel::~FakeModel() {
  // server_ is declared before the mutex and the other fields, so it would be destroyed after
  // them; resetting it first stops the callbacks while those fields still exist.
  server_.reset();  // waits for the handlers, which use the members below
}

std::string FakeModel::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeModel::script(ModelReplyScript reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakeModel::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeModel::set_default(ModelReplyScript reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

std::vector<ModelRequestRecord> FakeModel::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
  return requests_;
}

}  // namespace quillon::testing
