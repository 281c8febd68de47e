/*
 * Builds the canonical text recursively: arrays keep their order, object members are sorted by
 * name bytes, and scalars use their compact dump. The agent's repeated-failure signatures depend
 * on two equal values giving one text.
 */
#include "ai/canonical_json.h"

#include <algorithm>
#include <vector>

namespace quillon {

std::string canonical_json(const Json& value) {
  if (value.is_array()) {
    std::string text = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) text += ',';
      text += canonical_json(value[i]);
    }
    return text + "]";
  }
  if (value.is_object()) {
    std::vector<const std::string*> names;
    // Pointers to the keys avoid copying the names; they stay valid because `value` is not changed
    // meanwhile.
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(&it.key());
    std::sort(names.begin(), names.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    std::string text = "{";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ',';
      // The name is dumped as a JSON string so its quotes and escapes match; {"b":1,"a":[2,1]}
      // gives {"a":[2,1],"b":1}.
      text += dump_compact(Json(*names[i]));
      text += ':';
      text += canonical_json(value.at(*names[i]));
    }
    return text + "}";
  }
  return dump_compact(value);
}

}  // namespace quillon
