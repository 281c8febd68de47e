/*
 * Looks up a job's action by name and dispatches it: built-in entries are answered inside the
 * worker by run_builtin, and every other entry goes to run_command with the job's params. A name
 * absent from the table fails before anything runs.
 */
#include "actions/run_action.h"

#include <string>
#include <variant>

#include "actions/command.h"
#include "common/log.h"
#include "stato/status_probe.h"

namespace quillon {

namespace {

Result<Json> run_builtin(const BuiltinAction& action) {
  // Names are compared exactly, so "Ping" or " ping" falls through to the unknown built-in
  // failure.
  if (action.builtin == "ping") {
    Json pong = Json::object();
    pong["pong"] = true;
    pong["time"] = utc_timestamp();
    return pong;
  }
  if (action.builtin == "stato") return status_probe();
  return fail("azione integrata sconosciuta: " + action.builtin);
}

}  // namespace

Result<Json> run_action(const ActionTable& actions, std::string_view name, const Json& params) {
  auto found = actions.find(std::string(name));
  if (found == actions.end()) return fail("azione non offerta");
  if (const auto* builtin = std::get_if<BuiltinAction>(&found->second)) {
    return run_builtin(*builtin);
  }
  return run_command(std::get<CommandAction>(found->second), params);
}

}  // namespace quillon
