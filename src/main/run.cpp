#include "main/commands.h"

namespace quillon {

Status run_command(const Options&) { return fail("comando non ancora disponibile"); }

}  // namespace quillon
