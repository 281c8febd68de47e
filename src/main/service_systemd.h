// Making the worker start with a Linux machine through systemd: as root a system unit in
// /etc/systemd/system, otherwise a user unit under ~/.config/systemd/user. The commands write
// or remove the unit file and drive `systemctl`, printing its exit codes and output the same
// way as the Windows installer prints its tools'.
#pragma once

#include <string>

#include "common/result.h"
#include "main/config.h"
#include "main/service_tools.h"

namespace quillon {

// Where the unit goes and which systemd instance manages it.
struct SystemdTarget {
  std::string unit_dir;  // the folder of quillon-executor.service
  bool user = false;     // a user unit, driven with `systemctl --user`
};

// The target for whoever runs the command: the system instance for root, the user instance
// otherwise ($XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user).
Result<SystemdTarget> systemd_target();

// The ExecStart value: the start command line with what systemd would otherwise read as
// specifiers, variables or escapes escaped. Paths with control characters cannot be written
// into a unit and give an error.
Result<std::string> systemd_exec_start(const StartTarget& target);

// The whole unit file.
std::string systemd_unit_text(const std::string& exec_start, bool user);

Status install_systemd_service(const Options& options, const SystemdTarget& target,
                               const TextSink& out);
Status uninstall_systemd_service(const SystemdTarget& target, const TextSink& out);

}  // namespace quillon
