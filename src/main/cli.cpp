/*
 * Entry point of the program. run_main checks the internal sandbox flag on the raw arguments, then
 * makes them valid UTF-8 and handles calcolo-prova and help. It then parses the options, answers
 * help and version, and finally dispatches to a command. Exit codes are 0 for success, 2 for
 * malformed options and 1 for a command's error. parse_options accepts --key=value, --key value,
 * and a bare --key that has no value.
 */
#include "main/cli.h"

#include <cstdio>

#include "calcolo/sandbox.h"
#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "main/commands.h"

namespace quillon {

const char kHelpText[] =
    "quillon-executor \u2014 esecutore locale dei comandi delegati da Odoo.\n"
    "\n"
    "Uso:\n"
    "  quillon-executor pair --url URL --code 123456 [--name NOME] [--config PERCORSO]\n"
    "  quillon-executor run [--config PERCORSO]\n"
    "  quillon-executor status [--config PERCORSO]\n"
    "  quillon-executor install-service [--config PERCORSO]\n"
    "  quillon-executor uninstall-service\n"
    "  quillon-executor version\n"
    "\n"
    "Il codice a 6 cifre si ottiene da Odoo con lo strumento `manageWorkers`,\n"
    "azione `pairing-code`. Vale una sola volta e scade dopo 15 minuti.\n"
    "\n"
    "Questa macchina esegue soltanto le azioni elencate in [actions] dentro il\n"
    "file di configurazione: nient'altro, mai.\n";

namespace {

// Default duration, in seconds, for calcolo-prova when none is given or it is not a number.
constexpr uint64_t kTrialSeconds = 10;

bool starts_with_dashes(const std::string& arg) {
  return arg.starts_with("--");
}

void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "Errore: {}" on standard error; gives exit code 1.
int report_error(const std::string& message) {
  print_err("Errore: " + message + "\n");
  return 1;
}

// An unknown command fails with the full help text appended to the error message.
Status dispatch(const std::string& command, const Options& options) {
  if (command == "pair") return pair_command(options);
  if (command == "run") return run_command(options);
  if (command == "status") return status_command(options);
  if (command == "install-service") return install_service(options);
  if (command == "uninstall-service") return uninstall_service();
  return fail("comando sconosciuto: " + command + "\n\n" + kHelpText);
}

}  // namespace

// For example, ["--url=x", "--code", "123", "--v"] gives (url, x), (code, 123) and (v, no value).
// A value that itself starts with "--" can only be passed in the "=" form.
Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!starts_with_dashes(arg)) return fail("argomento inatteso: " + arg);
    // A lone "--" gives an option whose name is empty.
    std::string rest = arg.substr(2);
    size_t equals = rest.find('=');
    if (equals != std::string::npos) {
      options.emplace_back(rest.substr(0, equals), rest.substr(equals + 1));
    } else if (i + 1 < args.size() && !starts_with_dashes(args[i + 1])) {
      options.emplace_back(rest, args[i + 1]);
      ++i;
    } else {
      options.emplace_back(rest, std::nullopt);
    }
  }
  return options;
}

// The first option with that name wins. An option given with no value answers the same as a
// missing one.
std::optional<std::string> option(const Options& options, std::string_view key) {
  for (const auto& [name, value] : options) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// A bare "--code" with no value is therefore reported as missing.
Result<std::string> required_option(const Options& options, std::string_view key) {
  std::optional<std::string> value = option(options, key);
  if (!value) return fail("manca l'opzione --" + std::string(key));
  return *value;
}

// For example, ["abc", "x"] gives codice abc and secondi 10, and no arguments give an empty codice
// and 10.
Json trial_request(const std::vector<std::string>& args) {
  Json request = Json::object();
  request["codice"] = args.empty() ? std::string() : args[0];
  std::optional<uint64_t> seconds = args.size() > 1 ? parse_u64(args[1]) : std::nullopt;
  request["secondi"] = seconds.value_or(kTrialSeconds);
  return request;
}

int run_main(const std::vector<std::string>& raw_args) {
  // Checked before the UTF-8 conversion and before any option parsing, so the sandbox child sees
  // its arguments untouched.
  if (!raw_args.empty() && raw_args[0] == "--calcolo-interno") return run_sandbox_child();

  // Arguments are read as text: bytes that are not UTF-8 become U+FFFD.
  std::vector<std::string> args;
  for (const std::string& arg : raw_args) args.push_back(utf8_lossy(arg));

  // Handled before option parsing, so the arguments of calcolo-prova are never read as options.
  // The exit code is 0 whatever the calculation reports.
  if (!args.empty() && args[0] == "calcolo-prova") {
    Json request = trial_request(std::vector<std::string>(args.begin() + 1, args.end()));
    print_out(dump_compact(run_calculation(request)) + "\n");
    return 0;
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_out(kHelpText);
    return 0;
  }

  const std::string& command = args[0];
  // Options are parsed before the version check, so "version extra" fails with exit code 2.
  Result<Options> options = parse_options(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!options) {
    print_err("Errore: " + options.error() + "\n\n" + kHelpText + "\n");
    return 2;
  }
  // "--help" anywhere after the command wins, with or without a value.
  for (const auto& [key, value] : *options) {
    if (key == "help") {
      print_out(kHelpText);
      return 0;
    }
  }
  if (command == "version" || command == "--version" || command == "-V") {
    print_out(std::string("quillon-executor ") + kVersion + "\n");
    return 0;
  }

  // Every command error, including an unknown command, ends with exit code 1.
  Status status = dispatch(command, *options);
  return status ? 0 : report_error(status.error());
}

}  // namespace quillon
