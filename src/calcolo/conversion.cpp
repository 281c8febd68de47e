/*
 * Converts values both ways between JSON and the sandbox interpreter, recursing through containers
 * with a depth counter that starts at 0 and stops at kMaxNesting. Going in, to_python is a plain
 * recursive function; coming out, a ToJson object keeps the chain of containers currently open so
 * that self-reference is caught. In both directions the first failure, from a nested element or
 * from an empty interpreter reference, is returned as it is and the rest of the value is dropped.
 */
#include "calcolo/conversion.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillon {

namespace {

const char kTooDeep[] = "il valore è annidato oltre 500 livelli";

// An empty reference from a py_ constructor is taken as the interpreter running out of memory.
Result<PyRef> made(PyRef ref) {
  if (ref.empty()) return fail("memoria esaurita");
  return ref;
}

Result<PyRef> to_python(const Json& value, int depth) {
  // Only arrays and objects are checked, so with kMaxNesting at 500, containers at depths 0 to 499
  // pass, and a scalar inside the deepest one still converts.
  if (value.is_structured() && depth >= kMaxNesting) return fail(kTooDeep);
  switch (value.type()) {
    case Json::value_t::boolean:
      return made(py_bool(value.get<bool>()));
    case Json::value_t::number_integer:
      return made(py_int(value.get<int64_t>()));
    case Json::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      // Above the int64 range the number goes over as a float, so its low digits may not survive.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return made(py_int(static_cast<int64_t>(number)));
      }
      return made(py_float(static_cast<double>(number)));
    }
    case Json::value_t::number_float:
      return made(py_float(value.get<double>()));
    case Json::value_t::string:
      return made(py_string(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::vector<PyRef> elements;
      elements.reserve(value.size());
      for (const Json& element : value) {
        Result<PyRef> converted = to_python(element, depth + 1);
        if (!converted) return converted;
        elements.push_back(std::move(*converted));
      }
      return made(py_list(elements));
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, PyRef>> members;
      members.reserve(value.size());
      for (const auto& [name, member] : value.items()) {
        Result<PyRef> converted = to_python(member, depth + 1);
        if (!converted) return converted;
        members.emplace_back(name, std::move(*converted));
      }
      return made(py_dict(members));
    }
    default:
      // Null and any other JSON type become None.
      return made(py_none());
  }
}

// One conversion out of the interpreter; remembers the containers on the way down, so that a
// value holding itself is caught at once instead of at the depth limit.
class ToJson {
 public:
  Result<Json> convert(const PyRef& value, int depth) {
    switch (py_kind(value)) {
      case PyKind::kNone:
        return Json(nullptr);
      case PyKind::kBool:
        return Json(py_true(value));
      case PyKind::kInt:
        if (std::optional<int64_t> number = py_int64(value)) return Json(*number);
        // An int outside int64 comes out as its decimal text, or "" when str() fails.
        return Json(py_str(value).value_or(""));
      case PyKind::kList:
      case PyKind::kTuple:
      case PyKind::kDict:
        return container(value, depth);
      case PyKind::kFloat: {
        double number = py_double(value);
        if (!std::isfinite(number)) return Json(nullptr);
        return Json(number);
      }
      case PyKind::kStr:
        return Json(py_text(value));
      case PyKind::kOther:
        break;
    }
    return Json(py_str(value).value_or(""));
  }

 private:
  Result<Json> container(const PyRef& value, int depth) {
    if (depth >= kMaxNesting) return fail(kTooDeep);
    // path_ holds only the containers on the current way down, each popped after its conversion,
    // so the same list appearing twice side by side converts twice; only a container inside itself
    // fails.
    for (const void* open : path_) {
      if (open == value.get()) return fail("il valore contiene se stesso");
    }
    path_.push_back(value.get());
    Result<Json> out =
        py_kind(value) == PyKind::kDict ? members(value, depth) : elements(value, depth);
    path_.pop_back();
    return out;
  }

  Result<Json> elements(const PyRef& value, int depth) {
    Json array = Json::array();
    for (const PyRef& element : py_elements(value)) {
      Result<Json> converted = convert(element, depth + 1);
      if (!converted) return converted;
      array.push_back(std::move(*converted));
    }
    return array;
  }

  Result<Json> members(const PyRef& value, int depth) {
    Json object = Json::object();
    for (const auto& [key, member] : py_items(value)) {
      // Keys that str() cannot render all become "?", and then collide under the rule below.
      std::string name = py_str(key).value_or("?");
      Result<Json> converted = convert(member, depth + 1);
      if (!converted) return converted;
      object[name] = std::move(*converted);  // a later key with the same text wins
    }
    return object;
  }

  std::vector<const void*> path_;
};

}  // namespace

Result<PyRef> json_to_python(const Json& value) {
  return to_python(value, 0);
}

Result<Json> python_to_json(const PyRef& value) {
  return ToJson().convert(value, 0);
}

}  // namespace quillon
