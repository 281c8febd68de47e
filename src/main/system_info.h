// system_info: the description of this machine sent as `info` with "pair", "heartbeat" and
// "claim".
#pragma once

#include <cstdint>

#include "common/json.h"
#include "main/config.h"

namespace quillon {

// `load` is the number of jobs in flight (`carico`); 0 for pairing and the status command.
Json system_info(const Config& config, uint64_t load);

}  // namespace quillon
