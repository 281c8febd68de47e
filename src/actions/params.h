// Parameter texts of a job and the filling of argument templates with them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quillon {

// Parameter name to text, ordered by the bytes of the names.
using ParamTexts = std::map<std::string, std::string>;

// One entry per member of an object `params`: null gives "", a string itself, anything else
// its compact JSON text. Any other `params` gives no entries.
ParamTexts parameter_texts(const Json& params);

// Replaces each "{name}" of the template with the parameter's text. A "{" without a closing
// "}", with nothing before it, or with another "{" before it is copied as it is; inserted texts
// are never scanned again. Fails with "parametro mancante: {name}".
Result<std::string> fill_template(std::string_view tmpl, const ParamTexts& texts);

}  // namespace quillon
