// RpcClient: every exchange with the server's worker methods. One POST per call to
// "{url}/quillon/worker/{method}" with a JSON-RPC 2.0 envelope; the reply becomes a JSON
// result or an RpcError. Immutable once made; calls may run from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/http.h"
#include "rpc/rpc_error.h"

namespace quillon {

class RpcClient {
 public:
  // Trailing "/" characters of the url are dropped. Never fails.
  explicit RpcClient(std::string_view url);

  Result<Json, RpcError> call(std::string_view method, const Json& params) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  HttpClient http_;
};

}  // namespace quillon
