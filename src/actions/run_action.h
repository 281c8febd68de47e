// run_action: carries out one device action named by a job, a built-in ("ping", "stato") or
// an external command of the configuration's [actions] table.
#pragma once

#include <string_view>

#include "actions/action_def.h"
#include "common/json.h"
#include "common/result.h"

namespace quillon {

// The action's result, or the Italian text that says why it failed. Blocks until the action
// is over.
Result<Json> run_action(const ActionTable& actions, std::string_view name, const Json& params);

}  // namespace quillon
