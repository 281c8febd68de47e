// The platform-free part of the HTTP transport: the checks of a request and the joining of
// query pairs.
#include "platform/http.h"

#include <cstring>

namespace quillon {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (is_ascii_alnum(c)) continue;
    // The c == 0 test is needed because strchr finds the set's terminating NUL, so a NUL byte
    // would otherwise pass as a token character.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL inside the set; a plain string literal would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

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
      // The high nibble comes first, then the low one, so '/' (0x2F) becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Status check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return fail("invalid HTTP method: \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail("invalid header name: \"" + name + "\"");
    if (!is_header_value(value)) return fail("invalid value of header " + name);
  }
  return {};
}

std::string join_query(const std::string& url, const HttpHeaders& pairs) {
  size_t hash = url.find('#');
  // The fragment is cut off first so the pairs land in the query, then put back at the end: "p#f"
  // with x=1 gives "p?x=1#f".
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string joined = url.substr(0, hash);
  // A URL with a query gets '&', and one already ending in '?' gets no separator before the first
  // pair: "a?" plus x=1 gives "a?x=1", and "a?b=2" gives "a?b=2&x=1".
  char separator = joined.find('?') == std::string::npos ? '?' : '&';
  if (!joined.empty() && joined.back() == '?') separator = 0;
  for (const auto& [name, value] : pairs) {
    if (separator) joined += separator;
    separator = '&';
    joined += form_encode(name) + "=" + form_encode(value);
  }
  return joined + fragment;
}

}  // namespace quillon
