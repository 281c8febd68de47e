// Text helpers: lossy UTF-8 decoding, trimming, joining and small parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Bytes to valid UTF-8: each invalid sequence becomes U+FFFD, following the maximal-subpart
// rule (a truncated but otherwise valid prefix is one replacement, every other bad byte one).
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Unicode white space at both ends removed (ASCII and the common Unicode blanks).
std::string_view trim(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// An unsigned decimal number: digits only, an optional leading "+", no overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

// Splits at runs of ASCII white space; empty words are skipped.
std::vector<std::string> split_words(std::string_view text);

// Keeps the first `max_chars` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace quillon
