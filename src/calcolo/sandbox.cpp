#include "calcolo/sandbox.h"

namespace quillon {

// Placeholder until the sandbox lands.
Json run_calculation(const Json&) { return Json{{"errore", "calcolo non disponibile"}}; }
int run_sandbox_child() { return 1; }

}  // namespace quillon
