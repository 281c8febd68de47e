#include "main/commands.h"

namespace quillon {

Status install_service(const Options&) { return fail("comando non ancora disponibile"); }
Status uninstall_service() { return fail("comando non ancora disponibile"); }

}  // namespace quillon
