/*
 * Reads the machine facts on POSIX: the architecture from uname, and the root's free space and the
 * boot-clock uptime, set only when both calls succeed.
 */
#include "platform/machine.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>

namespace quillon {

MachineFacts machine_facts() {
  MachineFacts facts;
  struct utsname names;
  facts.arch = ::uname(&names) == 0 ? names.machine : "";
  facts.disk = "/";
  struct statvfs disk;
  struct timespec boot;
  if (::statvfs("/", &disk) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    // Blocks available to unprivileged users, times the fragment size.
    facts.disk_free_bytes = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    facts.uptime_s = static_cast<uint64_t>(boot.tv_sec);
  }
  return facts;
}

}  // namespace quillon
