/*
 * Sends one worker method call as an HTTP POST and turns the reply into a JSON result or an
 * RpcError. call builds the JSON-RPC envelope and the request, sends it through the pooled
 * HttpClient, and splits on the status: below 400 the body must be complete, parseable JSON; from
 * 400 on, the body text is read leniently. Both paths end in interpret, which recognizes the two
 * error shapes, and classify, which gives 401 and 409 kinds of their own and keeps any other code
 * on a remote error.
 */
#include "rpc/rpc_client.h"

#include <cstdint>
#include <optional>

#include "common/text.h"
#include "common/version.h"

namespace quillon {

namespace {

// Replies larger than this are not read to the end; on an error status the body text is
// then taken as empty, on success the reply counts as unreadable.
constexpr uint64_t kMaxReplyBytes = 64ull << 20;

// Builds an error with no code, for failures the client detects itself.
RpcError make_error(RpcError::Kind kind, std::string message) {
  RpcError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// 401 and 409 drop their number into their own kinds; any other code, or none, stays a remote
// error, so 500 gives kRemote with code 500.
RpcError classify(std::optional<int64_t> code, std::string message) {
  RpcError e;
  e.message = std::move(message);
  if (code == 401) {
    e.kind = RpcError::Kind::kUnauthorized;
  } else if (code == 409) {
    e.kind = RpcError::Kind::kLockLost;
  } else {
    e.kind = RpcError::Kind::kRemote;
    e.code = code;
  }
  return e;
}

bool present(const Json* value) {
  return value && !value->is_null();
}

// A reply body that parsed as JSON: the result, or the error that either of the two error
// shapes describes (Odoo's own JSON-RPC error, or an error object inside the result).
Result<Json, RpcError> interpret(const Json& body) {
  // A null error member counts as absent, so a body with "error": null and a result is a success.
  if (const Json* e = member(body, "error"); present(e)) {
    const Json* data = member(*e, "data");
    const Json* taken = nullptr;
    // A nested data.message wins whenever it exists, even if it is not a string; in that case the
    // whole error object is dumped as the text rather than using the outer message.
    if (data && member(*data, "message")) {
      taken = member(*data, "message");
    } else {
      taken = member(*e, "message");
    }
    std::string message =
        taken && taken->is_string() ? taken->get<std::string>() : dump_compact(*e);
    std::optional<int64_t> code = int64_member(*e, "code");
    // The status inside data is used only when the error has no integer code.
    if (!code && data) code = int64_member(*data, "status");
    return fail(classify(code, std::move(message)));
  }
  const Json* r = member(body, "result");
  // A missing result becomes a null Json and is returned as a null success.
  Json result = r ? *r : Json();
  // An error member inside the result also fails, with the code taken from the result's own
  // status.
  if (const Json* f = member(result, "error"); present(f)) {
    std::string message = f->is_string() ? f->get<std::string>() : dump_compact(*f);
    return fail(classify(int64_member(result, "status"), std::move(message)));
  }
  return result;
}

}  // namespace

RpcClient::RpcClient(std::string_view url) : http_(/*pooled=*/true) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  base_url_ = std::string(url);
}

Result<Json, RpcError> RpcClient::call(std::string_view method, const Json& params) const {
  // The id is fixed at 1; each call is one request with one reply.
  Json envelope = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "call"}, {"params", params}};

  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/quillon/worker/" + std::string(method);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", kUserAgent}};
  request.body = dump_compact(envelope);
  request.connect_timeout = std::chrono::seconds(15);
  request.read_timeout = std::chrono::seconds(60);
  request.write_timeout = std::chrono::seconds(30);
  request.max_redirects = 5;
  request.body_limit = kMaxReplyBytes;

  auto sent = http_.send(request);
  if (!sent.ok()) return fail(make_error(RpcError::Kind::kNetwork, sent.error()));
  const HttpResponse& response = *sent;

  // Below 400 a cut or unreadable body is a network error, never an empty result.
  if (response.status < 400) {
    if (response.body_error) {
      return fail(
          make_error(RpcError::Kind::kNetwork, "risposta non JSON: " + *response.body_error));
    }
    if (response.body_over_limit) {
      return fail(make_error(
          RpcError::Kind::kNetwork,
          "risposta non JSON: risposta oltre " + std::to_string(kMaxReplyBytes) + " byte"));
    }
    auto body = parse_json(response.body);
    if (!body.ok()) {
      return fail(make_error(RpcError::Kind::kNetwork, "risposta non JSON: " + body.error()));
    }
    return interpret(*body);
  }

  std::string text;
  // An error body that was cut or could not be read is taken as empty text, which then fails to
  // parse.
  if (!response.body_error && !response.body_over_limit) text = utf8_lossy(response.body);
  auto body = parse_json(text);
  if (!body.ok()) {
    // A 401 whose body is not JSON is still unauthorized, carrying the raw text.
    if (response.status == 401) return fail(make_error(RpcError::Kind::kUnauthorized, text));
    return fail(make_error(RpcError::Kind::kNetwork,
                           "HTTP " + std::to_string(response.status) + ": " + text));
  }
  auto outcome = interpret(*body);
  // A 401 whose JSON holds no error is made unauthorized too; a JSON error under any status keeps
  // its own classification.
  if (response.status == 401 && outcome.ok()) {
    return fail(make_error(RpcError::Kind::kUnauthorized, text));
  }
  return outcome;
}

}  // namespace quillon
