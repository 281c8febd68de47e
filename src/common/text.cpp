/*
 * UTF-8 and ASCII text helpers. sequence_length is the shared validator: it checks one sequence
 * against the well-formed byte ranges and, when that sequence is invalid, reports how many bytes
 * to replace; utf8_lossy, is_valid_utf8 and trim are built on it. The remaining helpers work byte
 * by byte on ASCII, or count code points by skipping continuation bytes.
 */
#include "common/text.h"

namespace quillon {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `bad` set to how many bytes form the
// maximal subpart to replace.
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrower range. These bounds rule out overlong forms, the
  // surrogates U+D800 to U+DFFF, and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    // C0, C1, continuation bytes and F5 to FF start no sequence, so one byte is replaced.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // The text ends inside the sequence, and the k bytes read so far form one maximal subpart: E2
    // 82 at the very end gives bad = 2.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    unsigned char c = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The first out-of-range byte ends the subpart before it. So E2 41 replaces only E2 (bad = 1),
    // and 41 is then read again as ASCII.
    if (c < min || c > max) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_blank(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point of a valid sequence of `len` bytes at `i`.
uint32_t code_point(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  // Valid bytes are copied in runs rather than one by one; only an invalid sequence flushes the
  // pending run and appends U+FFFD.
  size_t run = 0;  // start of the valid bytes not yet copied
  while (i < bytes.size()) {
    // ASCII bytes skip the validator; they simply extend the run.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = sequence_length(bytes, i, &bad);
    if (len) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t len = sequence_length(bytes, i, &bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // Forward: skip blank code points.
  size_t start = 0;
  // A bad sequence stops trimming, so invalid bytes at either end are kept.
  while (start < text.size()) {
    size_t bad = 0;
    size_t len = sequence_length(text, start, &bad);
    if (!len || !is_blank(code_point(text, start, len))) break;
    start += len;
  }
  // Backward: find the start of the last code point and test it.
  size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the likely lead byte of the last code point. If the
    // sequence found there does not end exactly at end, trimming stops.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t bad = 0;
    size_t len = sequence_length(text, k, &bad);
    if (!len || k + len != end || !is_blank(code_point(text, k, len))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A-Z change, so every byte of a multi-byte sequence is left as it is.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  // Only the sign is stripped here; "+" on its own is then empty and rejected.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow is tested before multiplying, so 18446744073709551615 parses and
    // 18446744073709551616 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  // Blank here means space, tab, line feed, vertical tab, form feed and carriage return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t i = 0, count = 0;
  // Each step takes one lead byte and its continuation bytes, so max_chars 2 on "aé b" keeps "aé",
  // which is 3 bytes.
  while (i < text.size() && count < max_chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quillon
