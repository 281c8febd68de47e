/*
 * Reads, checks and writes the executor.toml configuration. parse_config parses the text with
 * toml++ and reads each known key through a typed reader. It reports the first failure with its
 * line and column under "configurazione non valida", and ignores unknown keys. The writing side
 * does not copy the file: config_text rebuilds it from the Config with toml++ value formatting and
 * writes actions as inline tables. save_config writes it atomically after creating the folder.
 * config_path picks the file: --config first, then one beside the program, then the system folder.
 */
#include "main/config.h"

#include <filesystem>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "common/text.h"
#include "main/cli.h"
#include "platform/files.h"
#include "platform/system.h"

namespace quillon {

namespace {

// Name looked up beside the program and in the system configuration folder.
constexpr char kFileName[] = "executor.toml";

// The product's sample configuration. Pairing starts from it when no file exists yet.
constexpr char kSampleConfig[] =
    "# quillon-executor \xe2\x80\x94 configurazione di esempio.\r\n"
    "# Copia questo testo in \"executor.toml\" accanto al programma, oppure nella posizione\r\n"
    "# di sistema (%ProgramData%\\quillon-executor o /etc/quillon-executor), e adattalo.\r\n"
    "url = \"https://odoo.example.com\"\r\n"
    "name = \"Raspberry cassa\"\r\n"
    "worker_id = 0   # lo compila `pair`\r\n"
    "token = \"\"      # lo compila `pair`; su Linux questo file va messo a chmod 600\r\n"
    "concurrency = 1\r\n"
    "# Senza questa riga il valore \xc3\xa8 [\"device.command\"].\r\n"
    "# Aggiungi \"ai.agentic\" solo se questa macchina deve eseguire anche i lavori AI\r\n"
    "# (il ciclo modello-strumenti, i cui strumenti li esegue Odoo).\r\n"
    "kinds = [\"device.command\"]\r\n"
    "\r\n"
    "[actions]\r\n"
    "# cosa QUESTA macchina accetta di fare. Nient'altro viene mai eseguito.\r\n"
    "ping = { builtin = \"ping\" }\r\n"
    "stato = { builtin = \"stato\" }\r\n"
    "# stampa = { cmd = \"lp\", args = [\"-\"], stdin = \"testo\", timeout_s = 30 }\r\n"
    "# \"esegui:backup\" = { cmd = \"/home/pos/backup.sh\", args = [], timeout_s = 600 }\r\n";

// ---- Reading --------------------------------------------------------------------------

Failure<std::string> invalid(const std::string& reason) {
  // Every parse or type problem is reported under this prefix.
  return fail("configurazione non valida: " + reason);
}

// A reason prefixed with the place in the file it refers to.
std::string at(const toml::source_position& where, std::string_view reason) {
  // Line and column as toml++ gives them, counted from 1.
  return "riga " + std::to_string(where.line) + ", colonna " + std::to_string(where.column) + ": " +
         std::string(reason);
}
std::string at(const toml::node& node, std::string_view reason) {
  return at(node.source().begin, reason);
}

// The value in TOML syntax, so strings appear with their quotes.
std::string formatted(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& n) {
    out << toml::toml_formatter{n, toml::format_flags::allow_unicode_strings};
  });
  return out.str();
}

// What a value is, for the "invalid type" reasons.
std::string describe(const toml::node& node) {
  // The default case covers the remaining node types, the date and time kinds.
  switch (node.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return "string " + formatted(node);
    case toml::node_type::integer:
      return "integer `" + formatted(node) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + formatted(node) + "`";
    case toml::node_type::boolean:
      return "boolean `" + formatted(node) + "`";
    default:
      return "datetime `" + formatted(node) + "`";
  }
}

// For example, concurrency = "due" gives "riga N, colonna M: invalid type: string \"due\",
// expected usize".
std::string invalid_type(const toml::node& node, std::string_view expected) {
  return at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// A missing key leaves *out untouched, so the default in Config stays. The same holds for the
// readers below.
Status read_string(const toml::table& table, std::string_view key, std::string* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (!node->is_string()) return fail(invalid_type(*node, "a string"));
  *out = node->as_string()->get();
  return {};
}

Status read_i64(const toml::table& table, std::string_view key, int64_t* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (!node->is_integer()) return fail(invalid_type(*node, "i64"));
  *out = node->as_integer()->get();
  return {};
}

// An unsigned machine word: TOML integers are signed, so only the sign can be wrong.
Status read_usize(const toml::table& table, std::string_view key, uint64_t* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (!node->is_integer()) return fail(invalid_type(*node, "usize"));
  // TOML integers are signed 64-bit, so only negatives can fail here. For example, -1 gives an
  // "invalid value" reason.
  int64_t value = node->as_integer()->get();
  if (value < 0) {
    return fail(
        at(*node, "invalid value: integer `" + std::to_string(value) + "`, expected usize"));
  }
  *out = static_cast<uint64_t>(value);
  return {};
}

// Items are appended in file order. The first item that is not a string fails the whole key.
Status read_strings(const toml::table& table, std::string_view key, std::vector<std::string>* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const toml::array* list = node->as_array();
  if (list == nullptr) return fail(invalid_type(*node, "a sequence"));
  for (const toml::node& item : *list) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out->push_back(item.as_string()->get());
  }
  return {};
}

// An [actions] entry: the Builtin form first (a string `builtin`, whatever else is there),
// then the Command form (a string `cmd`, and every optional key present of its type).
std::optional<ActionDef> recognise_action(const toml::node& node) {
  // An entry that is not a table matches neither form.
  const toml::table* entry = node.as_table();
  if (entry == nullptr) return std::nullopt;
  // A string builtin wins even when cmd and other keys are present, and those keys are then
  // ignored.
  if (const toml::node* builtin = entry->get("builtin"); builtin && builtin->is_string()) {
    return BuiltinAction{builtin->as_string()->get()};
  }

  CommandAction command;
  const toml::node* cmd = entry->get("cmd");
  // Without a string builtin or a string cmd the entry matches no form.
  if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
  command.cmd = cmd->as_string()->get();
  // A missing args leaves the list empty, and the writer then writes args = [].
  if (const toml::node* args = entry->get("args")) {
    const toml::array* list = args->as_array();
    if (list == nullptr) return std::nullopt;
    for (const toml::node& item : *list) {
      if (!item.is_string()) return std::nullopt;
      command.args.push_back(item.as_string()->get());
    }
  }
  if (const toml::node* input = entry->get("stdin")) {
    if (!input->is_string()) return std::nullopt;
    command.stdin_param = input->as_string()->get();
  }
  if (const toml::node* timeout = entry->get("timeout_s")) {
    // A negative timeout rejects the whole entry. Zero is accepted.
    if (!timeout->is_integer() || timeout->as_integer()->get() < 0) return std::nullopt;
    command.timeout_s = static_cast<uint64_t>(timeout->as_integer()->get());
  }
  return command;
}

// A missing [actions] leaves the table empty, so the machine accepts no action.
Status read_actions(const toml::table& table, ActionTable* out) {
  const toml::node* node = table.get("actions");
  if (node == nullptr) return {};
  const toml::table* actions = node->as_table();
  if (actions == nullptr) return fail(invalid_type(*node, "a map"));
  for (const auto& [name, entry] : *actions) {
    std::optional<ActionDef> action = recognise_action(entry);
    if (!action) {
      // One fixed reason for every way an entry can fail, placed at the entry's position.
      return fail(at(entry, "data did not match any variant of untagged enum ActionDef"));
    }
    out->emplace(std::string(name.str()), std::move(*action));
  }
  return {};
}

Result<Config> parse_config(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    // Syntax errors, including duplicate keys, are caught here with the position of the error.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    return invalid(at(error.source().begin, error.description()));
  }

  Config config;
  // url is the only required key. No node exists for it, so the start of the file is given as the
  // position.
  if (!root.contains("url")) return invalid(at(toml::source_position{1, 1}, "missing field `url`"));
  // Every key is read; the first failure in key order is reported.
  const Status reads[] = {
      read_string(root, "url", &config.url),
      read_string(root, "name", &config.name),
      read_i64(root, "worker_id", &config.worker_id),
      read_string(root, "token", &config.token),
      read_usize(root, "concurrency", &config.concurrency),
      read_strings(root, "kinds", &config.kinds),
      read_actions(root, &config.actions),
      read_string(root, "piper_bin", &config.piper_bin),
      read_string(root, "piper_voce", &config.piper_voce),
      read_string(root, "piper_voci", &config.piper_voci),
  };
  // Every reader has run by this point, because the array's initialisers are evaluated in order.
  // The first failure in that order is reported, and the partly filled config is discarded.
  for (const Status& status : reads) {
    if (!status) return invalid(status.error());
  }
  return config;
}

// ---- Writing --------------------------------------------------------------------------

template <class Node>
std::string toml_text(const Node& node) {
  // Literal strings are allowed, so a value containing backslashes may be written in single
  // quotes.
  constexpr auto kFlags =
      toml::format_flags::allow_literal_strings | toml::format_flags::allow_unicode_strings;
  std::ostringstream out;
  out << toml::toml_formatter{node, kFlags};
  return out.str();
}

// Text values are written as valid UTF-8 so that the file can always be read back.
std::string toml_string(const std::string& value) {
  return toml_text(toml::value<std::string>(utf8_lossy(value)));
}

std::string toml_strings(const std::vector<std::string>& values) {
  toml::array list;
  for (const std::string& value : values) list.push_back(utf8_lossy(value));
  return toml_text(list);
}

// Values above 9223372036854775807, the largest signed 64-bit integer, are refused instead of
// wrapping to a negative number.
Result<std::string> toml_integer(std::string_view key, uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail("valore non rappresentabile in TOML: " + std::string(key) + " = " +
                std::to_string(value));
  }
  return toml_text(toml::value<int64_t>(static_cast<int64_t>(value)));
}

// A key is written bare only when it is non-empty and made only of A-Z, a-z, 0-9, "_" and "-".
// Otherwise it is quoted, so "esegui:backup" is quoted because of the ":".
std::string toml_key(const std::string& key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) bare = false;
  }
  return bare ? key : toml_string(key);
}

// One action as an inline table, keys in the order cmd, args, stdin, timeout_s.
Result<std::string> action_text(const std::string& name, const ActionDef& action) {
  std::string entry = toml_key(name) + " = { ";
  if (const auto* builtin = std::get_if<BuiltinAction>(&action)) {
    // A builtin action writes only its builtin name.
    return entry + "builtin = " + toml_string(builtin->builtin) + " }";
  }
  const auto& command = std::get<CommandAction>(action);
  // cmd and args are always written, even when args is empty.
  entry += "cmd = " + toml_string(command.cmd) + ", args = " + toml_strings(command.args);
  if (command.stdin_param) entry += ", stdin = " + toml_string(*command.stdin_param);
  if (command.timeout_s) {
    Result<std::string> timeout = toml_integer("timeout_s", *command.timeout_s);
    if (!timeout) return fail(timeout.error());
    entry += ", timeout_s = " + *timeout;
  }
  return entry + " }";
}

// concurrency is checked before anything is built, so an unrepresentable value yields no text. The
// output uses LF line ends and keeps none of the file's comments. The Piper keys are always
// written, even when they are empty.
Result<std::string> config_text(const Config& config) {
  Result<std::string> concurrency = toml_integer("concurrency", config.concurrency);
  if (!concurrency) return fail(concurrency.error());
  std::string text;
  text += "url = " + toml_string(config.url) + "\n";
  text += "name = " + toml_string(config.name) + "\n";
  text += "worker_id = " + toml_text(toml::value<int64_t>(config.worker_id)) + "\n";
  text += "token = " + toml_string(config.token) + "\n";
  text += "concurrency = " + *concurrency + "\n";
  text += "kinds = " + toml_strings(config.kinds) + "\n";
  text += "piper_bin = " + toml_string(config.piper_bin) + "\n";
  text += "piper_voce = " + toml_string(config.piper_voce) + "\n";
  text += "piper_voci = " + toml_string(config.piper_voci) + "\n";
  // [actions] comes last, because every key after a table header belongs to that table.
  text += "\n[actions]\n";
  for (const auto& [name, action] : config.actions) {
    Result<std::string> line = action_text(name, action);
    if (!line) return fail(line.error());
    text += *line + "\n";
  }
  return text;
}

}  // namespace

// A --config value is used as given, whether or not the file exists.
std::string config_path(const Options& options) {
  if (std::optional<std::string> given = option(options, "config")) return *given;
  if (std::optional<std::string> program = executable_path()) {
    std::filesystem::path beside = std::filesystem::path(*program).parent_path() / kFileName;
    std::error_code ec;
    // symlink_status also counts a dangling link as present. An error while checking counts as
    // absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, ec))) {
      return beside.string();
    }
  }
  // The system path is returned even when no file exists there, so a later load reports that path.
  return (std::filesystem::path(system_config_dir()) / kFileName).string();
}

Result<Config> load_config(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text) return fail("impossibile leggere " + path + ": " + text.error());
  // Text that is not UTF-8 is refused here, with the file named, before parsing starts.
  if (!is_valid_utf8(*text)) {
    return fail("impossibile leggere " + path + ": il contenuto non \xc3\xa8 testo UTF-8 valido");
  }
  return parse_config(*text, path);
}

Result<Config> sample_config() {
  // The sample goes through the same parser, so it must stay valid under the rules above.
  return parse_config(kSampleConfig, "configurazione di esempio");
}

// The text is built before the disk is touched, so an integer that cannot be written leaves both
// the folder and the file unchanged.
Status save_config(const std::string& path, const Config& config) {
  Result<std::string> text = config_text(config);
  if (!text) return fail(text.error());

  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name has no parent folder, so nothing is created.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("impossibile creare " + folder.string() + ": " + ec.message());
  }
  Status written = write_file_atomic(path, *text);
  if (!written) return fail("impossibile scrivere " + path + ": " + written.error());
  return {};
}

std::vector<std::string> effective_kinds(const Config& config) {
  // An empty or missing kinds list means device.command only, which matches the sample's comment.
  if (config.kinds.empty()) return {"device.command"};
  return config.kinds;
}

std::vector<std::string> action_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& [name, action] : config.actions) names.push_back(name);
  return names;
}

bool is_paired(const Config& config) {
  // Both a worker_id of at least 1 and a non-empty token are needed. The sample, with worker_id 0
  // and an empty token, is unpaired.
  return config.worker_id >= 1 && !config.token.empty();
}

}  // namespace quillon
