// External command actions: start the program with its filled-in arguments and optional
// input, watch it against its time limit, and collect its capped output.
#pragma once

#include <cstddef>
#include <string>

#include "actions/action_def.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace quillon {

// Bytes kept of each output stream, and what is appended when more was thrown away.
inline constexpr size_t kCaptureCap = 204800;
inline constexpr const char* kTruncationMarker = "\n[... output troncato a 200 KB ...]";

// Time limit when the action gives none.
inline constexpr uint64_t kDefaultTimeoutS = 60;

// Reads the pipe to its end and gives its first kCaptureCap bytes as UTF-8 text (invalid
// sequences replaced by U+FFFD), followed by the marker when bytes were thrown away.
std::string capture_text(PipeEnd& pipe);

// Runs the command to its end or its time limit. Success is the object with exit_code,
// stdout, stderr and duration_ms (exit code 0 only); every failure is its Italian text.
Result<Json> run_command(const CommandAction& command, const Json& params);

}  // namespace quillon
