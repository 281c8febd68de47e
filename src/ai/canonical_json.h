// The canonical text of a JSON value: object members in ascending byte order of their names,
// compact, whatever the order in which they arrived. Two equal values share one text.
#pragma once

#include <string>

#include "common/json.h"

namespace quillon {

std::string canonical_json(const Json& value);

}  // namespace quillon
