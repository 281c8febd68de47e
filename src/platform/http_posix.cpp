// The HTTP transport on libcurl.
//
// Every transfer gets the same safety settings: http and https only (also for redirects),
// TLS peer and host verification against the system's roots, no proxy from the environment,
// no signals. The read and write stall limits are watched from the progress callback: once
// the connection stands, a transfer that moves no byte (head or body, either direction) for
// longer than the limit of its current phase is aborted. A zero connect limit leaves curl's
// own (300 s). Request heads carry the caller's headers and only what HTTP itself needs
// (Host, Content-Length, curl's default Accept): curl's automatic Content-Type and Expect
// are suppressed.
//
// libcurl is opened on first use rather than linked: the thirty-odd libraries it depends on
// would otherwise be loaded and relocated at every start of the program, the sandbox child's
// included, which never makes a request.
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "common/text.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// The libcurl functions this file calls, bound at run time.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

Result<Curl> load_curl() {
  // Never closed, and never cleaned up: job threads still in a transfer may outlive main().
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load libcurl: ") + (why ? why : "unknown error"));
  }
  Curl c;
  const char* missing = nullptr;
  auto bind = [&](const char* name, auto& function) {
    function =
        reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    if (!function && !missing) missing = name;
  };
  bind("curl_global_init", c.global_init);
  bind("curl_easy_init", c.easy_init);
  bind("curl_easy_setopt", c.easy_setopt);
  bind("curl_easy_getinfo", c.easy_getinfo);
  bind("curl_easy_perform", c.easy_perform);
  bind("curl_easy_reset", c.easy_reset);
  bind("curl_easy_cleanup", c.easy_cleanup);
  bind("curl_easy_strerror", c.easy_strerror);
  bind("curl_slist_append", c.slist_append);
  bind("curl_slist_free_all", c.slist_free_all);
  bind("curl_url", c.url);
  bind("curl_url_set", c.url_set);
  bind("curl_url_get", c.url_get);
  bind("curl_url_strerror", c.url_strerror);
  bind("curl_url_cleanup", c.url_cleanup);
  bind("curl_free", c.free);
  if (missing) return fail(std::string("libcurl is too old: it lacks ") + missing);
  CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(std::string("libcurl: ") + c.easy_strerror(code));
  return c;
}

// The library, loaded and initialised once; or why it could not be.
const Result<Curl>& loaded_curl() {
  static const Result<Curl> loaded = load_curl();
  return loaded;
}

// Only after loaded_curl() succeeded: the entry points check it before anything else.
const Curl& curl_api() {
  return *loaded_curl();
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one transfer, shared with the callbacks.
struct Transfer {
  CURL* curl = nullptr;
  HttpResponse response;
  std::optional<uint64_t> body_limit;
  bool has_body = false;
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};

  // Heads of final (non-1xx) responses seen completely; compared with the redirect count
  // to tell whether the last one was the response that came back or one being followed.
  long complete_heads = 0;
  bool in_head = false;
  bool informational = false;  // the current head is a 1xx one
  bool over_limit = false;
  bool reserved = false;

  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::string stall_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins: only the headers of the last one are kept.
    t->response.headers.clear();
    t->in_head = true;
    auto space = line.find(' ');
    t->informational =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    return n;
  }
  if (!t->in_head) return n;  // trailers after the body
  if (line == "\r\n" || line == "\n") {
    t->in_head = false;
    if (!t->informational) ++t->complete_heads;
    return n;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !t->response.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = t->response.headers.back().second;
    auto more = strip_blanks(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(strip_blanks(line.substr(colon + 1))));
  return n;
}

// Room for the body, made once before its first bytes: the announced length, or for a
// limited body of unknown length the limit itself up to kUpfront. Untouched pages of a large
// reservation are not resident, and one reservation avoids the copies (and the transient
// double size) of repeated growth.
constexpr uint64_t kUpfront = 64 << 20;

void reserve_body(Transfer* t) {
  curl_off_t announced = -1;
  curl_api().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  uint64_t want = 0;
  if (announced >= 0)
    want = std::min<uint64_t>(static_cast<uint64_t>(announced), kUpfront);
  else if (t->body_limit)
    want = kUpfront;
  if (t->body_limit) want = std::min<uint64_t>(want, *t->body_limit + 1);
  t->response.body.reserve(static_cast<size_t>(want));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = Clock::now();
  std::string& body = t->response.body;
  if (!t->reserved) {
    t->reserved = true;
    reserve_body(t);
  }
  size_t take = n;
  if (t->body_limit) {
    // One byte over proves the limit was passed.
    uint64_t keep = *t->body_limit + (*t->body_limit < UINT64_MAX ? 1 : 0);
    uint64_t room = keep > body.size() ? keep - body.size() : 0;
    if (take > room) take = static_cast<size_t>(room);
  }
  body.append(data, take);
  if (t->body_limit && body.size() > *t->body_limit) {
    t->over_limit = true;
    return 0;  // stops the transfer: the rest of the body is never downloaded
  }
  return n;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (down_now != t->last_down || up_now != t->last_up) {
    t->last_down = down_now;
    t->last_up = up_now;
    t->last_activity = now;
  }
  if (!t->connected) return 0;  // the connect limit governs until then
  bool sending = t->has_body && up_now < up_total;
  auto limit = sending ? t->write_timeout : t->read_timeout;
  if (limit.count() > 0 && now - t->last_activity > limit) {
    t->stall_error = std::string(sending ? "Write" : "Read") + " timed out: no data " +
                     (sending ? "sent" : "received") + " for " +
                     std::to_string(limit.count() / 1000) + " seconds";
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append_header(Slist& list, const std::string& line) {
  curl_slist* next = curl_api().slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Seconds as curl's milliseconds, saturated far beyond any useful limit.
long ms(std::chrono::seconds s) {
  constexpr int64_t kMaxSeconds = int64_t{1} << 31;  // about 68 years
  return static_cast<long>(std::min<int64_t>(s.count(), kMaxSeconds) * 1000);
}

// Sets everything one request needs on a fresh or reset handle.
Status configure(CURL* curl, const HttpRequest& request, Transfer& t, Slist& headers,
                 char* error_buffer) {
  if (Status checked = check_request(request); !checked) return checked;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignore_case(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append_header(headers, value.empty() ? name + ";" : name + ": " + value))
      return fail("out of memory");
  }
  // curl would otherwise add these on its own for a request with a body.
  bool posts = request.body || request.method == "POST";
  if (posts && !has_content_type && !append_header(headers, "Content-Type:"))
    return fail("out of memory");
  if (!append_header(headers, "Expect:")) return fail("out of memory");

  curl_api().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(curl, CURLOPT_PROXY, "");
  curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_api().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  if (request.max_redirects > 0) {
    curl_api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_api().easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  } else {
    curl_api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (request.connect_timeout.count() > 0)
    curl_api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms(request.connect_timeout));
  if (request.overall_timeout.count() > 0)
    curl_api().easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms(request.overall_timeout));

  const std::string& method = request.method;
  if (request.body) {
    curl_api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
    curl_api().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_api().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_api().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // A POST without content still says so with Content-Length: 0.
    curl_api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_api().easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else {
    curl_api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  t.curl = curl;
  t.body_limit = request.body_limit;
  t.has_body = request.body.has_value();
  t.read_timeout = std::chrono::milliseconds(ms(request.read_timeout));
  t.write_timeout = std::chrono::milliseconds(ms(request.write_timeout));
  curl_api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_api().easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_api().easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  curl_api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api().easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  return {};
}

Result<HttpResponse> perform(CURL* curl, const HttpRequest& request) {
  Transfer t;
  Slist headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Status configured = configure(curl, request, t, headers, error_buffer);
  if (!configured) {
    curl_api().easy_reset(curl);
    return fail(configured.error());
  }

  CURLcode code = curl_api().easy_perform(curl);

  long status = 0;
  long redirects = 0;
  char* effective_url = nullptr;
  curl_api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_api().easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_api().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url);
  std::string final_url = effective_url ? effective_url : request.url;
  // A pooled handle outlives this frame: it must keep no pointer into it. The reset keeps
  // the live connections and caches.
  curl_api().easy_reset(curl);

  std::string description;
  if (code != CURLE_OK) {
    if (!t.stall_error.empty())
      description = t.stall_error;
    else if (error_buffer[0])
      description = strip_blanks(error_buffer);
    else
      description = curl_api().easy_strerror(code);
  }

  // A response came back when a final head arrived that was not a redirect being followed.
  bool responded = code == CURLE_OK || t.over_limit ||
                   (code != CURLE_TOO_MANY_REDIRECTS && t.complete_heads > redirects &&
                    !t.in_head && status > 0);
  if (!responded) return fail(description);

  HttpResponse response = std::move(t.response);
  response.status = status;
  response.final_url = std::move(final_url);
  response.body_over_limit = t.over_limit;
  if (code != CURLE_OK && !t.over_limit) response.body_error = description;
  return response;
}

struct HandleDeleter {
  void operator()(CURL* curl) const { curl_api().easy_cleanup(curl); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

}  // namespace

struct HttpClient::Impl {
  bool pooled = false;
  std::mutex mutex;
  std::vector<Handle> idle;  // pooled handles not in use, each with its open connections
};

HttpClient::HttpClient(bool pooled) : impl_(std::make_unique<Impl>()) {
  impl_->pooled = pooled;
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (!loaded_curl()) return fail(loaded_curl().error());
  Handle handle;
  if (impl_->pooled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->idle.empty()) {
      handle = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
  }
  if (!handle) {
    handle.reset(curl_api().easy_init());
    if (!handle) return fail("cannot create an HTTP handle");
  }

  Result<HttpResponse> result = perform(handle.get(), request);

  if (impl_->pooled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->idle.push_back(std::move(handle));
  }
  return result;
}

namespace {


struct UrlDeleter {
  void operator()(CURLU* url) const { curl_api().url_cleanup(url); }
};

}  // namespace

Result<std::string> append_query(const std::string& url, const HttpHeaders& pairs) {
  if (pairs.empty()) return url;
  if (!loaded_curl()) return fail(loaded_curl().error());
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_api().url());
  if (!parsed) return fail("out of memory");
  CURLUcode rc = curl_api().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_api().url_strerror(rc));
  // The pairs go in as text: curl's own query setters lower-case the escapes.
  char* text = nullptr;
  rc = curl_api().url_get(parsed.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) return fail(curl_api().url_strerror(rc));
  std::string normalised = text;
  curl_api().free(text);
  std::string joined = join_query(normalised, pairs);
  rc = curl_api().url_set(parsed.get(), CURLUPART_URL, joined.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_api().url_strerror(rc));
  rc = curl_api().url_get(parsed.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) return fail(curl_api().url_strerror(rc));
  std::string out = text;
  curl_api().free(text);
  return out;
}

}  // namespace quillon
