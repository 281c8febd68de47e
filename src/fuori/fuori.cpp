/*
 * Turns one JSON request object into a single HTTP exchange and a JSON record of the result.
 * parse_request reads the request and normalises it: the URL is trimmed, the method is
 * upper-cased, and missing or non-positive limits take their defaults. fetch then builds an
 * HttpRequest and sends it through a fresh HttpClient. It turns an unreachable host, an oversized
 * body or a failed read into an {"errore"} record, and anything else into a response record.
 * charset_label and decode_body turn the raw body into UTF-8 text unless binario asks for base64.
 * Nothing is kept between calls.
 */
#include "fuori/fuori.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/http.h"

namespace quillon {

namespace {

// Overall timeout in seconds, used when timeout_s is missing, zero or negative.
constexpr uint64_t kDefaultTimeout = 30;
// Body limit in bytes (5 × 1024 × 1024), used when max_byte is missing, zero or negative.
constexpr uint64_t kDefaultMaxByte = 5242880;
// Cap on the connect phase only. For example, timeout_s 60 gives a connect timeout of 20 s and an
// overall timeout of 60 s.
constexpr uint64_t kMaxConnectTimeout = 20;
constexpr long kRedirects = 5;

// Only a strictly positive integer is taken. For example, timeout_s 0 or -5 gives the fallback 30,
// and so does a missing member.
uint64_t positive_or(const Json& object, std::string_view name, uint64_t fallback) {
  auto value = int64_member(object, name);
  return value && *value > 0 ? static_cast<uint64_t>(*value) : fallback;
}

// Members of an object as text pairs, in the object's (byte) order.
std::vector<std::pair<std::string, std::string>> text_pairs(const Json& object,
                                                            std::string_view name) {
  // Each value goes through json_to_text, so members that are not strings are kept as text instead
  // of being dropped.
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* members = member(object, name);
  // A missing member, or one that is not an object, gives no pairs and no error.
  if (!members || !members->is_object()) return pairs;
  for (const auto& [key, value] : members->items()) pairs.emplace_back(key, json_to_text(value));
  return pairs;
}

// The record has "errore" as its only member, which is how callers tell a failure from a response
// record.
Json error_record(const std::string& message) {
  Json record = Json::object();
  record["errore"] = message;
  return record;
}

// windows-1252 and cp1252 are treated as latin-1. Their bytes 0x80-0x9F therefore become
// U+0080-U+009F through the byte mapping in decode_body.
bool is_latin1_label(std::string_view label) {
  return label == "iso-8859-1" || label == "latin1" || label == "latin-1" ||
         label == "windows-1252" || label == "cp1252";
}

// Strips any run of double quotes at either end, balanced or not. For example, "\"utf-8\"" gives
// utf-8.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

// A URL that is empty after trimming, such as "   ", gives nothing, just like a missing url.
std::optional<FuoriRequest> parse_request(const Json& value) {
  auto url = string_member(value, "url");
  if (!url) return std::nullopt;
  FuoriRequest request;
  request.url = std::string(trim(*url));
  if (request.url.empty()) return std::nullopt;

  auto metodo = string_member(value, "metodo");
  std::string_view method = metodo ? trim(*metodo) : std::string_view();
  // A missing or blank method means GET. Any other method is only upper-cased, so "post " becomes
  // POST.
  request.metodo = method.empty() ? "GET" : ascii_upper(method);

  request.headers = text_pairs(value, "headers");
  request.query = text_pairs(value, "query");
  const Json* body = member(value, "corpo_json");
  // A JSON null corpo_json counts as absent, so no body is sent.
  if (body && !body->is_null()) request.corpo_json = *body;
  request.timeout_s = positive_or(value, "timeout_s", kDefaultTimeout);
  request.max_byte = positive_or(value, "max_byte", kDefaultMaxByte);
  request.binario = bool_member(value, "binario").value_or(false);
  request.segui_redirect = bool_member(value, "segui_redirect").value_or(true);
  return request;
}

// Only the pieces after the first ";" are examined, so the media type itself is never taken as a
// parameter. Pieces without "=" are skipped, the name is matched case-insensitively, and the first
// charset wins. For example, "text/html; Charset=\"ISO-8859-1\"" gives "iso-8859-1".
std::string charset_label(std::string_view content_type) {
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    size_t end = content_type.find(';', start + 1);
    std::string_view piece = trim(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    // start moves forward before any continue, so the loop always advances, and npos ends it after
    // the last piece.
    start = end;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim(piece.substr(0, eq))) != "charset") continue;
    return ascii_lower(trim_quotes(trim(piece.substr(eq + 1))));
  }
  return "";
}

// The body is taken by value so that fetch can move it in without copying.
std::string decode_body(std::string body, std::string_view label) {
  if (!is_latin1_label(label)) {
    // Valid text, the usual case, is kept as it is: no second copy of a large body.
    if (is_valid_utf8(body)) return body;
    return utf8_lossy(body);
  }
  std::string out;
  // Each byte at or above 0x80 becomes two bytes, so 1.5 times the input size covers text where up
  // to half the bytes are high.
  out.reserve(body.size() + body.size() / 2);
  for (unsigned char c : body) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two-byte UTF-8 form of U+0080-U+00FF. For example, 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Json fetch(const FuoriRequest& request) {
  // Each outcome below logs this prefix once, with a suffix, so every call writes exactly one
  // console line.
  std::string line = "fuori: " + request.metodo + " " + request.url;

  HttpRequest http;
  http.method = request.metodo;
  // Unparseable URLs keep their pairs off; sending then reports the URL as the failure.
  auto with_query = append_query(request.url, request.query);
  http.url = with_query ? *with_query : request.url;
  http.headers = request.headers;
  if (request.corpo_json) http.body = dump_compact(*request.corpo_json);
  // The connect phase gets the smaller of timeout_s and 20 s. The whole exchange gets timeout_s.
  http.connect_timeout =
      std::chrono::seconds(static_cast<int64_t>(std::min(request.timeout_s, kMaxConnectTimeout)));
  http.overall_timeout = std::chrono::seconds(static_cast<int64_t>(request.timeout_s));
  // Zero redirects when segui_redirect is false, so a 3xx response is returned as it is.
  http.max_redirects = request.segui_redirect ? kRedirects : 0;
  http.body_limit = request.max_byte;

  Result<HttpResponse> sent = HttpClient(false).send(http);
  // The three failure branches return before any record is built, so a failure never carries a
  // status or headers.
  if (!sent) {
    log_line(line + " \u2014 irraggiungibile");
    return error_record("richiesta fallita: " + sent.error());
  }
  HttpResponse& response = *sent;
  if (response.body_over_limit) {
    std::string limit = std::to_string(request.max_byte);
    log_line(line + " \u2014 corpo oltre il limite di " + limit + " byte");
    return error_record("risposta troppo grande: supera il limite di " + limit +
                        " byte (max_byte)");
  }
  if (response.body_error) {
    log_line(line + " \u2014 lettura interrotta");
    return error_record("lettura del corpo fallita: " + *response.body_error);
  }
  // Any HTTP status reaches this point, including 404 or 500. It becomes a normal record with
  // "stato" set, not an error record.
  log_line(line + " \u2192 " + std::to_string(response.status));

  Json headers = Json::object();
  std::string content_type;
  bool content_type_seen = false;
  for (const auto& [name, value] : response.headers) {
    // Names are lower-cased, and the first occurrence wins for both the record and the
    // Content-Type. Later duplicates are dropped.
    std::string key = ascii_lower(name);
    if (key == "content-type" && !content_type_seen) {
      content_type = value;
      content_type_seen = true;
    }
    // Values that are not valid UTF-8 are left out of the JSON record. The Content-Type above is
    // still taken before this check.
    if (!is_valid_utf8(value) || headers.contains(key)) continue;
    headers[key] = value;
  }

  // The size is taken before the body is moved, so "byte" is the raw byte count, not the length of
  // the decoded text.
  uint64_t size = response.body.size();
  Json record = Json::object();
  record["stato"] = response.status;
  record["url_finale"] = response.final_url;
  record["headers"] = std::move(headers);
  // Exactly one of corpo and corpo_b64 holds a value, and the other is JSON null.
  if (request.binario) {
    record["corpo"] = nullptr;
    record["corpo_b64"] = base64_encode(response.body);
  } else {
    record["corpo"] = decode_body(std::move(response.body), charset_label(content_type));
    record["corpo_b64"] = nullptr;
  }
  record["byte"] = size;
  return record;
}

}  // namespace quillon
