// JSON conventions shared by every module: objects keep their members in byte order of their
// names (nlohmann::json holds them in a std::map), dumps are compact and never throw on bad
// UTF-8, and lookups never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quillon {

using Json = nlohmann::json;

// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD. Never throws.
std::string dump_compact(const Json& value);

// Parses a whole text; the error is the reader's own description.
Result<Json> parse_json(std::string_view text);

// True for a JSON integer that fits a signed 64-bit value. 7.0, 1e3 and integers beyond the
// signed range (kept by the reader as unsigned or as floats) do not count.
bool is_int64(const Json& value);
std::optional<int64_t> as_int64(const Json& value);
// A JSON integer that is not negative, up to the unsigned 64-bit limit.
std::optional<uint64_t> as_uint64(const Json& value);

// Member lookups on an object; absent when `object` is not an object, the member is missing,
// or it has another type.
const Json* member(const Json& object, std::string_view name);
std::optional<int64_t> int64_member(const Json& object, std::string_view name);
std::optional<std::string> string_member(const Json& object, std::string_view name);
std::optional<bool> bool_member(const Json& object, std::string_view name);

// A value as parameter text: a string as it is, null as "", anything else as compact JSON.
std::string json_to_text(const Json& value);

}  // namespace quillon
