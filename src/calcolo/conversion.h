// Values between JSON and the sandbox's Python interpreter: `dati` going in, `risultato` and
// the printed lines coming out.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/python.h"

namespace quillon {

// How deep a value may nest, in either direction, before the conversion gives up.
constexpr int kMaxNesting = 500;

// null, booleans, 64-bit integers, other numbers as floats, strings, arrays as lists and
// objects as dicts. Fails only when the interpreter is out of memory or the value nests too
// deep.
Result<PyRef> json_to_python(const Json& value);

// None, exactly-bool, ints (larger ones as their text), lists and tuples, dicts (keys as their
// str() text), floats (NaN and infinities as null), strs, and anything else as its str()
// text. Fails, with a message, on a value that contains itself or nests too deep.
Result<Json> python_to_json(const PyRef& value);

}  // namespace quillon
