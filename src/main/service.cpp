/*
 * Installs or removes the worker as a service: Windows has its own installer, and every other
 * system goes through systemd, whose unit directory is chosen first, so an error in choosing it
 * stops the command before anything is written.
 */
#include "common/log.h"
#include "main/commands.h"
#include "main/service_systemd.h"
#include "main/service_windows.h"
#include "platform/os.h"

namespace quillon {

Status install_service(const Options& options) {
  if (os_family() == "windows") return install_windows_service(options, print_out);
  Result<SystemdTarget> target = systemd_target();
  if (!target) return fail(target.error());
  return install_systemd_service(options, *target, print_out);
}

Status uninstall_service() {
  if (os_family() == "windows") return uninstall_windows_service(print_out);
  Result<SystemdTarget> target = systemd_target();
  if (!target) return fail(target.error());
  return uninstall_systemd_service(*target, print_out);
}

}  // namespace quillon
