// What the status snapshot says about the machine itself: its processor architecture, and the
// free disk space and uptime where the system gives them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

struct MachineFacts {
  std::string arch;  // "x86_64", "aarch64", ...
  std::string disk;  // what the free space refers to: "/" or "C:"
  // Windows asks PowerShell for the free space and the uptime (the status probe does that);
  // elsewhere they are measured here.
  bool measure_with_powershell = false;
  // Both present or both absent.
  std::optional<uint64_t> disk_free_bytes;
  std::optional<uint64_t> uptime_s;
};

MachineFacts machine_facts();

}  // namespace quillon
