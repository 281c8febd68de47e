#include "main/commands.h"

namespace quillon {

Status pair_command(const Options&) { return fail("comando non ancora disponibile"); }

}  // namespace quillon
