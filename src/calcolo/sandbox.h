// The calculation sandbox: the parent side that starts and watches the child, and the child
// entry ("--calcolo-interno") that fences itself and runs the interpreter.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace quillon {

// The child's memory allowance when the request names none.
inline constexpr uint64_t kDefaultMemoryMb = 256;

// Runs one calculation request in a fenced child; gives the reply record or a record with
// `errore`. Never fails otherwise.
Json run_calculation(const Json& request);

// The child side: reads one request on standard input, answers on standard error. Gives the
// process exit code.
int run_sandbox_child();

}  // namespace quillon
