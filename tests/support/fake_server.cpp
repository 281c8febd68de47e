/*
 * Implements FakeServer. The LoopbackServer callback accepts only POST to /quillon/worker/<method>
 * with no further slash. It records the call with its parsed params, asks reply_for for the reply,
 * and may hold that reply back for its delay. mu_ guards the queues, handlers, defaults, recorded
 * calls and stopping_. cv_ wakes delayed replies at shutdown and wakes wait_for_calls each time a
 * call is recorded.
 */
#include "support/fake_server.h"

#include "support/loopback_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillon::testing {

// Case-insensitive match of the whole name; the first match wins, and "" means none.
std::string RecordedCall::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

ScriptedReply rpc_result(const Json& result, int status) {
  Json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}};
  return {status, dump_compact(body)};
}

ScriptedReply rpc_error(const std::string& message, int64_t data_status, int status) {
  Json data = {{"message", message}, {"name", "odoo.exceptions.UserError"}};
  // A data_status of 0 leaves status out of data.
  if (data_status != 0) data["status"] = data_status;
  Json error = {{"code", 200}, {"data", data}, {"message", "Odoo Server Error"}};
  Json body = {{"error", error}, {"id", 1}, {"jsonrpc", "2.0"}};
  return {status, dump_compact(body)};
}

ScriptedReply result_error(const std::string& message, int64_t status) {
  return rpc_result({{"error", message}, {"status", status}});
}

ScriptedReply raw_reply(int status, std::string body, std::string content_type) {
  return {status, std::move(body), std::move(content_type)};
}

FakeServer::FakeServer() {
  server_ = std::make_unique<LoopbackServer>([this](const LoopbackRequest& req) {
    const std::string prefix = "/quillon/worker/";
    // For example, "/quillon/worker/heartbeat" gives method "heartbeat", while
    // "/quillon/worker/a/b" gets a 404 and is not recorded. The bare prefix passes with an empty
    // method.
    if (req.method != "POST" || req.path.rfind(prefix, 0) != 0 ||
        req.path.find('/', prefix.size()) != std::string::npos) {
      return make_response(404, "text/plain", "not found");
    }
    RecordedCall call;
    call.method = req.path.substr(prefix.size());
    call.body = req.body;
    call.headers = req.headers;
    call.at = std::chrono::steady_clock::now();
    auto parsed = parse_json(req.body);
    // params is set only when the body parses to an object that has a params member; otherwise it
    // keeps its default.
    if (parsed.ok() && parsed->is_object()) {
      if (const Json* p = member(*parsed, "params")) call.params = *p;
    }
    ScriptedReply reply = reply_for(call);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // Waits on cv_ with stopping_ as the predicate, so the destructor cuts the delay short
      // instead of shutdown waiting out the full time.
      cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    return make_response(reply.status, reply.content_type, reply.body);
  });
  port_ = server_->port();
}

FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is set under the lock before notifying, so a waiter cannot miss it between
    // checking the flag and sleeping.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.reset();  // waits for the handlers, which use the members below
}

std::string FakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::script(const std::string& method, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[method].push_back(std::move(reply));
}

void FakeServer::set_default(const std::string& method, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  defaults_[method] = std::move(reply);
}

void FakeServer::set_handler(const std::string& method, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[method] = std::move(handler);
}

ScriptedReply FakeServer::reply_for(const RecordedCall& call) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The call is recorded before the reply is chosen, so even calls answered from the queue count
    // toward wait_for_calls.
    calls_.push_back(call);
    auto q = queued_.find(call.method);
    if (q != queued_.end() && !q->second.empty()) {
      ScriptedReply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      cv_.notify_all();
      return r;
    }
    auto h = handlers_.find(call.method);
    if (h != handlers_.end()) handler = h->second;
  }
  // Both paths notify, so a waiter sees the new call count whichever reply source is used.
  cv_.notify_all();
  if (handler) return handler(call);  // outside the lock: a handler may use the server
  // The lock is taken again only when no handler exists. The final fallback is
  // {"id":1,"jsonrpc":"2.0","result":{}}.
  std::lock_guard<std::mutex> lock(mu_);
  auto d = defaults_.find(call.method);
  if (d != defaults_.end()) return d->second;
  return rpc_result(Json::object());
}

std::vector<RecordedCall> FakeServer::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeServer::calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// The caller must already hold mu_. An empty method counts every call.
size_t FakeServer::count_locked(const std::string& method) const {
  if (method.empty()) return calls_.size();
  return std::count_if(calls_.begin(), calls_.end(),
                       [&](const RecordedCall& c) { return c.method == method; });
}

bool FakeServer::wait_for_calls(const std::string& method, size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false if the count is not reached within the timeout. The predicate is checked again
  // after each notify from reply_for.
  return cv_.wait_for(lock, timeout, [&] { return count_locked(method) >= count; });
}

}  // namespace quillon::testing
