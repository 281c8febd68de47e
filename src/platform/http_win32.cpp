// The HTTP transport on WinHTTP, synchronous.
//
// Every request gets the same safety settings: http and https only (WinHTTP follows nothing
// else), TLS verified against the system's certificate store, no proxy, no cookies and no
// automatic logon. WinHTTP's own time-outs bound each phase: the connect limit the
// connection, the write limit the sending, the read limit every wait for response bytes
// (the wait for the head too, through WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, which Wine
// needs). The overall limit is ours: before every phase its time-outs are cut to what is
// left of it, and it is checked between the reads of the body.
#include "platform/http.h"

#include <windows.h>

#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "platform/wide_win32.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// The description of a WinHTTP or system error, with its number: the numbers differ between
// Windows and Wine, the texts even more.
std::string describe(DWORD code) {
  std::string message = windows_message(code, GetModuleHandleW(L"winhttp.dll"));
  return (message.empty() ? "WinHTTP error" : message) + " (" + std::to_string(code) + ")";
}

Failure<std::string> last_failure() {
  return fail(describe(GetLastError()));
}

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { reset(); }
  void reset() {
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }
};

HINTERNET open_session() {
  HINTERNET session = WinHttpOpen(L"quillon-executor", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  return session;
}

// Milliseconds for WinHTTP: 0 is "no limit" there as here; a deadline cuts the limit down to
// the time left (at least 1 ms, so that it never turns into "no limit").
int limit_ms(std::chrono::seconds limit, std::optional<Clock::time_point> deadline) {
  constexpr int64_t kMax = INT32_MAX;
  int64_t ms = std::min<int64_t>(limit.count(), kMax / 1000) * 1000;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    int64_t left_ms = std::max<int64_t>(1, left.count());
    ms = ms == 0 ? left_ms : std::min(ms, left_ms);
  }
  return static_cast<int>(std::min<int64_t>(ms, kMax));
}

void set_timeouts(HINTERNET request, const HttpRequest& r,
                  std::optional<Clock::time_point> deadline) {
  int connect = limit_ms(r.connect_timeout, deadline);
  int send = limit_ms(r.write_timeout, deadline);
  int receive = limit_ms(r.read_timeout, deadline);
  WinHttpSetTimeouts(request, limit_ms(std::chrono::seconds(0), deadline), connect, send, receive);
  DWORD response = static_cast<DWORD>(receive);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
}

// The head of the final response, split into headers after the status line.
HttpHeaders response_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  HttpHeaders headers;
  if (size == 0) return headers;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return headers;
  raw.resize(size / sizeof(wchar_t));
  std::string text = narrow(raw);
  size_t start = text.find("\r\n");  // after the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    start = end;
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

std::string timed_out(std::chrono::seconds overall) {
  return "Operation timed out after " + std::to_string(overall.count()) + " seconds";
}

std::string unsupported_scheme(std::string_view url) {
  size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  return "Protocol \"" + scheme + "\" not supported";
}

// One request on its own connection, sent and with its response head received.
struct Exchange {
  InternetHandle connection;
  InternetHandle request;
};

// "scheme host port" of a URL, to tell when a redirect leaves the first server; empty when
// the URL cannot be read.
std::string server_of(const std::string& url_text) {
  std::wstring url = widen(url_text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return {};
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  return std::to_string(parts.nScheme) + " " + ascii_lower(narrow(host)) + " " +
         std::to_string(parts.nPort);
}

Status exchange(HINTERNET session, const HttpRequest& r, const std::string& url_text,
                const std::string& method, const std::wstring& head, const std::string& body,
                std::optional<Clock::time_point> deadline, Exchange* x) {
  std::wstring url = widen(url_text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    if (GetLastError() == ERROR_WINHTTP_UNRECOGNIZED_SCHEME)
      return fail(unsupported_scheme(url_text));
    return last_failure();
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return fail(unsupported_scheme(url_text));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  x->connection.h = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  if (!x->connection.h) return last_failure();
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  x->request.h = WinHttpOpenRequest(x->connection.h, widen(method).c_str(), path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!x->request.h) return last_failure();
  HINTERNET request = x->request.h;

  DWORD disable = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // Redirects are followed by perform(), which checks each target's scheme itself.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  set_timeouts(request, r, deadline);

  if (body.size() > UINT32_MAX) return fail("request body too large");
  if (!WinHttpSendRequest(request, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    return last_failure();
  if (deadline) set_timeouts(request, r, deadline);
  if (!WinHttpReceiveResponse(request, nullptr)) {
    DWORD code = GetLastError();
    if (deadline && Clock::now() >= *deadline) return fail(timed_out(r.overall_timeout));
    return fail(describe(code));
  }
  return {};
}

// `location` resolved against `base` by the rules for relative references.
Result<std::string> resolve(const std::string& base, const std::string& location) {
  std::wstring wide_base = widen(base), wide_location = widen(location);
  DWORD size = 0;
  wchar_t probe[1];
  UrlCombineW(wide_base.c_str(), wide_location.c_str(), probe, &size, URL_DONT_SIMPLIFY);
  if (size == 0) return fail("invalid redirect target: " + location);
  std::wstring out(size + 1, L'\0');
  size = static_cast<DWORD>(out.size());
  if (UrlCombineW(wide_base.c_str(), wide_location.c_str(), out.data(), &size, 0) != S_OK)
    return fail("invalid redirect target: " + location);
  out.resize(size);
  return narrow(out);
}

// The first value of a header, by its lower-case name.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == name) return v;
  }
  return std::nullopt;
}

std::wstring head_of(const HttpHeaders& headers, bool same_server) {
  std::wstring head;
  for (const auto& [name, value] : headers) {
    // Credentials stay with the server they were meant for.
    std::string lowered = ascii_lower(name);
    if (!same_server && (lowered == "authorization" || lowered == "cookie")) continue;
    head += widen(name) + L": " + widen(value) + L"\r\n";
  }
  return head;
}

Result<HttpResponse> perform(HINTERNET session, const HttpRequest& r) {
  if (Status checked = check_request(r); !checked) return fail(checked.error());

  std::optional<Clock::time_point> deadline;
  if (r.overall_timeout.count() > 0) deadline = Clock::now() + r.overall_timeout;

  std::string url = r.url;
  std::string method = r.method;
  std::string body = r.body ? *r.body : std::string();
  const std::string first_server = server_of(url);
  Exchange x;
  for (long hop = 0;; ++hop) {
    x.request.reset();
    x.connection.reset();
    std::wstring head = head_of(r.headers, server_of(url) == first_server);
    if (Status sent = exchange(session, r, url, method, head, body, deadline, &x); !sent)
      return fail(sent.error());

    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(x.request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || r.max_redirects <= 0) break;
    std::optional<std::string> location = header_value(response_headers(x.request.h), "location");
    if (!location) break;
    if (hop >= r.max_redirects)
      return fail("Maximum (" + std::to_string(r.max_redirects) + ") redirects followed");
    Result<std::string> next = resolve(url, *location);
    if (!next) return fail(next.error());
    url = *next;
    // As browsers do: 303 turns any method into GET, 301 and 302 turn POST into GET.
    if ((status == 303 && method != "HEAD") ||
        ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
  }
  HINTERNET request = x.request.h;

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<long>(status);
  response.final_url = url;
  response.headers = response_headers(request);

  if (r.method == "HEAD") return response;
  char buffer[65536];
  for (;;) {
    if (deadline) {
      if (Clock::now() >= *deadline) {
        response.body_error = timed_out(r.overall_timeout);
        break;
      }
      set_timeouts(request, r, deadline);
    }
    DWORD want = sizeof buffer;
    if (r.body_limit) {
      // One byte over proves the limit was passed.
      uint64_t keep = *r.body_limit + (*r.body_limit < UINT64_MAX ? 1 : 0);
      uint64_t room = keep - response.body.size();
      want = static_cast<DWORD>(std::min<uint64_t>(want, room));
    }
    // Waiting for what has arrived first keeps a read from blocking until the whole buffer
    // is full, which would lose the bytes already there when the peer stalls.
    DWORD available = 0;
    DWORD got = 0;
    bool read = WinHttpQueryDataAvailable(request, &available) != FALSE;
    if (read && available > 0) {
      want = std::min(want, available);
      read = WinHttpReadData(request, buffer, want, &got) != FALSE;
    }
    if (!read) {
      DWORD code = GetLastError();
      response.body_error =
          deadline && Clock::now() >= *deadline ? timed_out(r.overall_timeout) : describe(code);
      break;
    }
    if (got == 0) {
      // The connection ended early: fewer bytes than the head announced.
      std::optional<std::string> length = header_value(response.headers, "content-length");
      std::optional<uint64_t> announced = length ? parse_u64(*length) : std::nullopt;
      if (announced && *announced > response.body.size()) {
        response.body_error = "transfer closed with " +
                              std::to_string(*announced - response.body.size()) +
                              " bytes remaining to read";
      }
      break;
    }
    response.body.append(buffer, got);
    if (r.body_limit && response.body.size() > *r.body_limit) {
      response.body_over_limit = true;  // the rest is never downloaded
      break;
    }
  }
  return response;
}

}  // namespace

struct HttpClient::Impl {
  bool pooled = false;
  std::mutex mutex;
  HINTERNET session = nullptr;  // pooled: one session, whose connections WinHTTP reuses
};

HttpClient::HttpClient(bool pooled) : impl_(std::make_unique<Impl>()) {
  impl_->pooled = pooled;
}

HttpClient::~HttpClient() {
  if (impl_->session) WinHttpCloseHandle(impl_->session);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (!impl_->pooled) {
    InternetHandle session(open_session());
    if (!session.h) return last_failure();
    return perform(session.h, request);
  }
  HINTERNET session;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->session) impl_->session = open_session();
    session = impl_->session;
  }
  if (!session) return last_failure();
  return perform(session, request);
}

Result<std::string> append_query(const std::string& url, const HttpHeaders& pairs) {
  if (pairs.empty()) return url;
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return last_failure();
  // An empty path is written "/", as in the normalised form of the URL.
  std::string normalised = url;
  size_t authority = url.find("://");
  size_t path =
      authority == std::string::npos ? std::string::npos : url.find_first_of("/?#", authority + 3);
  if (authority != std::string::npos && (path == std::string::npos || url[path] != '/')) {
    size_t at = path == std::string::npos ? url.size() : path;
    normalised = url.substr(0, at) + "/" + url.substr(at);
  }
  return join_query(normalised, pairs);
}

}  // namespace quillon
