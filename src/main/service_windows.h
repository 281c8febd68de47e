// Making the worker start with Windows: a real Windows service through "sc.exe" when the
// command has administrator rights, otherwise a scheduled task at system start through
// "schtasks". Both commands only drive these tools with fixed arguments, print their exit
// codes and output, and judge success by the exit code; the worker itself never talks to the
// service manager. Nothing here calls Windows directly, so the sequence also runs elsewhere
// against stand-in tools.
#pragma once

#include "common/result.h"
#include "main/config.h"
#include "main/service_tools.h"

namespace quillon {

// The fixed tool runs.
ToolCommand elevation_test();                            // net session
ToolCommand service_creation(const std::string& start);  // sc.exe create ... binPath= {start}
ToolCommand service_start();
ToolCommand service_stop();
ToolCommand service_deletion();
ToolCommand task_creation(const std::string& start);  // schtasks /create ... /tr {start}
ToolCommand task_deletion();

// True when "net session" ran and exited with 0.
bool is_elevated();

Status install_windows_service(const Options& options, const TextSink& out);
Status uninstall_windows_service(const TextSink& out);

}  // namespace quillon
