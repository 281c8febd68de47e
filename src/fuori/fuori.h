// Outbound HTTP fetch: one request object from the server becomes exactly one HTTP exchange
// and a JSON record of its outcome (the response, or an error record with "errore").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quillon {

struct FuoriRequest {
  std::string metodo = "GET";                                // upper case
  std::string url;                                           // trimmed, without the query pairs
  std::vector<std::pair<std::string, std::string>> headers;  // in byte order of the names
  std::vector<std::pair<std::string, std::string>> query;    // in byte order of the names
  std::optional<Json> corpo_json;
  uint64_t timeout_s = 30;
  uint64_t max_byte = 5242880;
  bool segui_redirect = true;
  bool binario = false;
};

// The request object as a FuoriRequest; nothing when it holds no usable "url". Members of
// the wrong type count as absent.
std::optional<FuoriRequest> parse_request(const Json& value);

// Makes the request and gives the response record (stato, url_finale, headers, corpo,
// corpo_b64, byte) or an error record {"errore": text}. Writes one console line. Never
// fails otherwise; nothing is shared between calls.
Json fetch(const FuoriRequest& request);

// The charset label of a Content-Type value, lower case; empty when there is none. The
// first ";" piece (the media type) is never taken as a parameter.
std::string charset_label(std::string_view content_type);

// The body as text under the label: the latin-1 family maps each byte to U+0000-U+00FF,
// everything else is read as UTF-8 with U+FFFD for invalid sequences.
std::string decode_body(std::string body, std::string_view label);

}  // namespace quillon
