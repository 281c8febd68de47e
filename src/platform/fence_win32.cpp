// Windows offers no filter on the system calls of a process: the fence cannot be closed, so
// every calculation is refused.
#include "platform/fence.h"

namespace quillon {

Status close_fence(uint64_t, const std::vector<std::string>&) {
  return fail(
      "su questo sistema non so chiudere il recinto: il calcolo si esegue solo dove posso "
      "vietare le chiamate di sistema (Linux)");
}

Status seal_fence() {
  return fail("recinto mai chiuso");
}

}  // namespace quillon
