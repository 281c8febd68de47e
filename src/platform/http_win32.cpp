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

#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "platform/wide_win32.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (is_ascii_alnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The description of a WinHTTP or system error, with its number: the numbers differ between
// Windows and Wine, the texts even more.
std::string describe(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                           nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  std::string out = message.empty() ? "WinHTTP error" : narrow(message);
  return out + " (" + std::to_string(code) + ")";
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
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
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
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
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
  WinHttpSetTimeouts(request, limit_ms(std::chrono::seconds(0), deadline), connect, send,
                     receive);
  DWORD response = static_cast<DWORD>(receive);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                   sizeof response);
}

std::string query_wide_option(HINTERNET request, DWORD option) {
  DWORD size = 0;
  WinHttpQueryOption(request, option, nullptr, &size);
  if (size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryOption(request, option, value.data(), &size)) return {};
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

// The head of the final response, split into headers after the status line.
HttpHeaders response_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  HttpHeaders headers;
  if (size == 0) return headers;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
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
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

std::string timed_out(std::chrono::seconds overall) {
  return "Operation timed out after " + std::to_string(overall.count()) + " seconds";
}

Result<HttpResponse> perform(HINTERNET session, const HttpRequest& r) {
  if (!is_token(r.method)) return fail("invalid HTTP method: \"" + r.method + "\"");
  std::wstring head;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return fail("invalid header name: \"" + name + "\"");
    if (!is_header_value(value)) return fail("invalid value of header " + name);
    head += widen(name) + L": " + widen(value) + L"\r\n";
  }

  std::optional<Clock::time_point> deadline;
  if (r.overall_timeout.count() > 0) deadline = Clock::now() + r.overall_timeout;

  std::wstring url = widen(r.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
      parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return last_failure();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return fail("Protocol not supported");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  InternetHandle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection.h) return last_failure();
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle request(WinHttpOpenRequest(connection.h, widen(r.method).c_str(),
                                            path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request.h) return last_failure();

  DWORD disable = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  DWORD policy = r.max_redirects > 0 ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  if (r.max_redirects > 0) {
    DWORD limit = static_cast<DWORD>(std::min<long>(r.max_redirects, 1000));
    WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &limit,
                     sizeof limit);
  }
  set_timeouts(request.h, r, deadline);

  const std::string empty;
  const std::string& body = r.body ? *r.body : empty;
  if (body.size() > UINT32_MAX) return fail("request body too large");
  if (!WinHttpSendRequest(request.h, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA
                                       : const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
    return last_failure();
  if (deadline) set_timeouts(request.h, r, deadline);
  if (!WinHttpReceiveResponse(request.h, nullptr)) {
    DWORD code = GetLastError();
    if (deadline && Clock::now() >= *deadline) return fail(timed_out(r.overall_timeout));
    return fail(describe(code));
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<long>(status);
  response.final_url = query_wide_option(request.h, WINHTTP_OPTION_URL);
  if (response.final_url.empty()) response.final_url = r.url;
  response.headers = response_headers(request.h);

  if (r.method == "HEAD") return response;
  char buffer[65536];
  for (;;) {
    if (deadline) {
      if (Clock::now() >= *deadline) {
        response.body_error = timed_out(r.overall_timeout);
        break;
      }
      set_timeouts(request.h, r, deadline);
    }
    DWORD want = sizeof buffer;
    if (r.body_limit) {
      // One byte over proves the limit was passed.
      uint64_t keep = *r.body_limit + (*r.body_limit < UINT64_MAX ? 1 : 0);
      uint64_t room = keep - response.body.size();
      want = static_cast<DWORD>(std::min<uint64_t>(want, room));
    }
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer, want, &got)) {
      DWORD code = GetLastError();
      response.body_error = deadline && Clock::now() >= *deadline
                                ? timed_out(r.overall_timeout)
                                : describe(code);
      break;
    }
    if (got == 0) break;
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

namespace {

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ stay, a blank becomes
// "+", every other byte is percent-encoded.
std::string form_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> append_query(const std::string& url, const HttpHeaders& pairs) {
  if (pairs.empty()) return url;
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return last_failure();
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string joined = url.substr(0, hash);
  char separator = joined.find('?') == std::string::npos ? '?' : '&';
  if (joined.back() == '?') separator = 0;
  for (const auto& [name, value] : pairs) {
    if (separator) joined += separator;
    separator = '&';
    joined += form_encode(name) + "=" + form_encode(value);
  }
  return joined + fragment;
}

}  // namespace quillon
