// The commands of the command line. Each gives success (exit 0) or an error text (printed
// as "Errore: {}", exit 1); `run` and `status` end the process themselves with codes 4 and 3.
#pragma once

#include "common/result.h"
#include "main/config.h"

namespace quillon {

Status pair_command(const Options& options);
Status run_command(const Options& options);
Status status_command(const Options& options);
Status install_service(const Options& options);
Status uninstall_service();

}  // namespace quillon
