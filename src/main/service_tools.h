// What both service installers share: running a system tool and capturing what it says, the
// plain console lines about it, and the checks made before anything is installed (the
// program's own path, the configuration file's absolute path).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "main/config.h"

namespace quillon {

// The service and scheduled-task name, and the display name of the service.
inline constexpr char kServiceName[] = "quillon-executor";
inline constexpr char kServiceDisplayName[] = "Quillon Executor";

// One tool and its arguments: a row of the installers' fixed sequences.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
};

// How a tool ended: its exit code, and its standard output followed directly by its standard
// error, each decoded as UTF-8 with invalid bytes replaced by U+FFFD.
struct ToolRun {
  int exit_code = 0;
  std::string text;
};

// Runs the tool (no shell) with its standard input empty and captures both outputs in full.
// A tool that cannot be started gives "impossibile eseguire `{}`: {}".
Result<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args);
Result<ToolRun> run_tool(const ToolCommand& call);

// Where the installers' plain lines go: print_out in the program, a string in tests.
using TextSink = std::function<void(std::string_view)>;

// "{label}: uscita {code}", a line feed, the tool's text, a line feed.
void print_tool_run(const TextSink& out, std::string_view label, const ToolRun& run);

// What an installed service starts: the program itself with `run --config` and the
// configuration file, both as absolute paths.
struct StartTarget {
  std::string program;
  std::string config;
};

// Finds the program's own path ("percorso del binario ignoto: {}") and the configuration file
// (config_path, made absolute against the current directory), which must exist
// ("il file di configurazione {} non esiste: esegui prima `pair`"). Runs nothing.
Result<StartTarget> locate_start_target(const Options& options);

// "\"{program}\" run --config \"{config}\"".
std::string start_command_line(const StartTarget& target);

// Paths travel as UTF-8 text; these convert without the system's narrow code page.
std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace quillon
