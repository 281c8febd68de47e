// ActionDef: one entry of the configuration's [actions] table, a built-in or a command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon {

struct BuiltinAction {
  std::string builtin;  // "ping" or "stato"
  bool operator==(const BuiltinAction&) const = default;
};

struct CommandAction {
  std::string cmd;
  std::vector<std::string> args;     // argument templates with {name} placeholders
  std::optional<std::string> stdin_param;  // job parameter whose text goes to standard input
  std::optional<uint64_t> timeout_s;  // 60 when absent
  bool operator==(const CommandAction&) const = default;
};

using ActionDef = std::variant<BuiltinAction, CommandAction>;

// Ordered by the bytes of the action names.
using ActionTable = std::map<std::string, ActionDef>;

}  // namespace quillon
