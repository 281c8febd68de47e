// The program's entry: the start-up order, the option grammar, the help and version texts,
// and the exit codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "main/config.h"

namespace quillon {

// The help text, 15 lines each ended by a line feed.
extern const char kHelpText[];

// Turns the arguments that follow the command into options, left to right. An argument that
// does not start with "--" (and is not consumed as a value) gives "argomento inatteso: {}".
Result<Options> parse_options(const std::vector<std::string>& args);

// The value of the first option named `key`; absent when there is none or it has no value.
std::optional<std::string> option(const Options& options, std::string_view key);

// Like `option`, or the error "manca l'opzione --{}".
Result<std::string> required_option(const Options& options, std::string_view key);

// The calculation request of "calcolo-prova" from the arguments after it: `codice` and
// `secondi` (10 when absent or not an unsigned decimal number).
Json trial_request(const std::vector<std::string>& args);

// Runs the program on its arguments (program name excluded) and gives the exit code.
int run_main(const std::vector<std::string>& args);

}  // namespace quillon
