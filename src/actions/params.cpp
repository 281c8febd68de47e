/*
 * Turns a job's parameters into texts by name, then fills {name} placeholders in argument
 * templates from that map; parameter_texts must run first.
 */
#include "actions/params.h"

namespace quillon {

ParamTexts parameter_texts(const Json& params) {
  ParamTexts texts;
  // Non-object parameters give an empty map, so any placeholder then fails as missing.
  if (!params.is_object()) return texts;
  for (const auto& [name, value] : params.items()) texts[name] = json_to_text(value);
  return texts;
}

Result<std::string> fill_template(std::string_view tmpl, const ParamTexts& texts) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find('}', open + 1);
    std::string_view name;
    if (close != std::string_view::npos) name = tmpl.substr(open + 1, close - open - 1);
    // A brace with no closing brace, an empty name or a nested brace stays literal, e.g. "{a{b}"
    // gives "{a" plus b's text, and "{}" stays "{}".
    if (close == std::string_view::npos || name.empty() ||
        name.find('{') != std::string_view::npos) {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    auto found = texts.find(std::string(name));
    if (found == texts.end()) return fail("parametro mancante: " + std::string(name));
    out.append(found->second);
    pos = close + 1;
  }
}

}  // namespace quillon
