/*
 * Thin wrappers over nlohmann::json that turn its throwing operations into values: parsing becomes
 * a Result, number and member lookups become optionals, and dumps replace bad UTF-8. The typed
 * member helpers all go through member, which returns a pointer into the object itself, so that
 * pointer is usable only while the object lives and still holds the member.
 */
#include "common/json.h"

#include <limits>

namespace quillon {

std::string dump_compact(const Json& value) {
  // Indent -1 gives the one-line form; the replace handler writes U+FFFD in place of invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

bool is_int64(const Json& value) {
  // The reader stores non-negative integers as unsigned, so values of 2^63 and above arrive here
  // and are refused; negative integers are signed and always fit.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return value.is_number_integer();
}

std::optional<int64_t> as_int64(const Json& value) {
  if (!is_int64(value)) return std::nullopt;
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  return value.get<int64_t>();
}

std::optional<uint64_t> as_uint64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A signed value lands here only when it was built as signed, for example by assignment;
  // negatives give nothing.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> int64_member(const Json& object, std::string_view name) {
  const Json* m = member(object, name);
  return m ? as_int64(*m) : std::nullopt;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* m = member(object, name);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::optional<bool> bool_member(const Json& object, std::string_view name) {
  const Json* m = member(object, name);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

std::string json_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_compact(value);
}

}  // namespace quillon
