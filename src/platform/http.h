// The HTTP transport: one request in, status, final URL, headers and a (limited) body out.
// libcurl on Linux, WinHTTP on Windows. The RPC client, the model client and the outbound
// fetch each add only their own rules on top. Only http and https are ever spoken, for the
// first URL and for every redirect; TLS certificates are always verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillon {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;              // sent in this order
  std::optional<std::string> body;  // absent: no body at all
  // Zero means no limit of that kind.
  std::chrono::seconds connect_timeout{0};
  std::chrono::seconds read_timeout{0};   // longest wait for the next bytes of the response
  std::chrono::seconds write_timeout{0};  // longest wait while sending the request
  std::chrono::seconds overall_timeout{0};  // connection, redirects, head and body together
  long max_redirects = 5;                   // 0: a 3xx comes back as the final response
  // Reading stops as soon as more than this many body bytes have arrived; the rest is never
  // downloaded. Absent: the whole body.
  std::optional<uint64_t> body_limit;
};

struct HttpResponse {
  long status = 0;
  std::string final_url;  // after redirects, as the URL parser normalises it
  HttpHeaders headers;    // of the final response, names and values as received, in order
  std::string body;       // at most body_limit + 1 bytes
  bool body_over_limit = false;
  // The response arrived but its body could not be read to the end (the overall time limit
  // included): the transport's description. `body` then holds what was read.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  // pooled: keep connections open and reuse them between calls (from any thread).
  // Without pooling each send uses a fresh connection that is closed afterwards.
  explicit HttpClient(bool pooled);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Failure: no response arrived (name lookup, connection, TLS, time limit, malformed or
  // unsupported URL, too many redirects); the error is the transport's description.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends name/value pairs to the URL's query, form-urlencoded (a blank becomes "+"): "?"
// before the first pair when there is no query yet, "&" before every further one. The
// failure is the URL parser's description.
Result<std::string> append_query(const std::string& url, const HttpHeaders& pairs);

// Shared by both transports.
// The checks made before anything is sent: the method and the header names must be tokens,
// header values free of CR, LF and NUL.
Status check_request(const HttpRequest& request);
// The pairs joined to the URL as append_query describes, the fragment kept last; the URL is
// taken as it is.
std::string join_query(const std::string& url, const HttpHeaders& pairs);

}  // namespace quillon
