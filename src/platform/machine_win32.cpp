#include "platform/machine.h"

namespace quillon {

// The worker runs on x86-64 Windows; PowerShell measures drive C: and the uptime.
MachineFacts machine_facts() {
  MachineFacts facts;
  facts.arch = "x86_64";
  facts.disk = "C:";
  facts.measure_with_powershell = true;
  return facts;
}

}  // namespace quillon
