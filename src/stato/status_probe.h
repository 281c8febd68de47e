// The "stato" snapshot of the machine (host name, system, architecture, version, time, free
// disk space and uptime) and the host name lookup that the claim information also uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/host_name.h"
#include "platform/process.h"

namespace quillon {

// host_name(), the machine's host name (on Windows its physical DNS host name), comes from the
// platform layer and is offered here with the snapshot that reports it.

// The snapshot: hostname, os, arch, executor_version, time and disk always; disk_free_bytes
// and uptime_s both or neither. Never fails; on Windows it waits for PowerShell.
Json status_probe();

// The PowerShell probe used on Windows: free bytes of drive C: and whole seconds since boot.
struct DiskAndUptime {
  uint64_t disk_free_bytes = 0;
  uint64_t uptime_s = 0;
};

// "powershell.exe" with its four arguments.
ProcessOptions powershell_probe_options();

// Runs PowerShell to its end; nothing when it cannot be started or its output is not two
// numbers.
std::optional<DiskAndUptime> powershell_probe();

// The first two words of the output, each an unsigned decimal number; later words ignored.
std::optional<DiskAndUptime> parse_probe_output(std::string_view output);

}  // namespace quillon
