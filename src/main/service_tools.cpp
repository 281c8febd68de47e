/*
 * Runs external tools and turns their results into console text for the service installers, and
 * finds the program and configuration paths that an installed service will start. run_tool wraps
 * run_to_end with empty input and unbounded capture, and print_tool_run writes one block through
 * the sink. locate_start_target checks that the configuration exists, then start_command_line
 * quotes both of its paths.
 */
#include "main/service_tools.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/text.h"
#include "platform/process.h"
#include "platform/system.h"

namespace quillon {

Result<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = StdinMode::kNull;
  // The tools say little; their whole output is kept.
  Result<Completed> done = run_to_end(options, std::nullopt, std::numeric_limits<size_t>::max());
  // Only a tool that cannot be started fails here; a tool that runs but exits non-zero still gives
  // a ToolRun, and the caller judges it by exit_code.
  if (!done) return fail("impossibile eseguire `" + program + "`: " + done.error());
  ToolRun run;
  run.exit_code = done->exit_code;
  // The two streams are joined with no separator, so lines that the tool interleaved across them
  // lose their order.
  run.text = utf8_lossy(done->out.bytes) + utf8_lossy(done->err.bytes);
  return run;
}

Result<ToolRun> run_tool(const ToolCommand& call) {
  return run_tool(call.program, call.args);
}

void print_tool_run(const TextSink& out, std::string_view label, const ToolRun& run) {
  std::string text(label);
  text += ": uscita " + std::to_string(run.exit_code) + "\n";
  text += run.text;
  text += "\n";
  out(text);
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<StartTarget> locate_start_target(const Options& options) {
  std::optional<std::string> program = executable_path();
  if (!program) return fail("percorso del binario ignoto: il sistema non lo indica");

  std::filesystem::path config = path_from_utf8(config_path(options));
  // If the current directory cannot be read, the path stays relative and the existence check below
  // uses it as it is.
  if (config.is_relative()) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) config = here / config;
  }
  std::string shown = utf8_from_path(config);
  std::error_code ec;
  // The error code is ignored, so a path whose existence cannot be checked counts as missing.
  if (!std::filesystem::exists(config, ec)) {
    return fail("il file di configurazione " + shown + " non esiste: esegui prima `pair`");
  }
  return StartTarget{*program, shown};
}

std::string start_command_line(const StartTarget& target) {
  return "\"" + target.program + "\" run --config \"" + target.config + "\"";
}

}  // namespace quillon
