// The command `pair`: trades a one-time six-digit code for the worker's id and token and
// writes them into the configuration file.
#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/system_info.h"
#include "platform/host_name.h"
#include "rpc/rpc_client.h"

namespace quillon {

namespace {

// True only for exactly six ASCII digits: "123456" passes, while "12345" and "12a456" fail. The
// caller trims surrounding spaces first.
bool is_pairing_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string clean_url(std::string_view url) {
  url = trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

Status pair_command(const Options& options) {
  Result<std::string> url = required_option(options, "url");
  if (!url) return fail(url.error());
  Result<std::string> code_option = required_option(options, "code");
  if (!code_option) return fail(code_option.error());
  std::string code(trim(*code_option));
  if (!is_pairing_code(code)) return fail("il codice di accoppiamento deve essere di 6 cifre");

  std::string path = config_path(options);
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // An existing file is loaded, and an error in it stops pairing instead of overwriting it; a
  // missing file starts from the sample configuration.
  Result<Config> prepared = exists ? load_config(path) : sample_config();
  if (!prepared) return fail(prepared.error());
  Config config = std::move(*prepared);
  // With an existing file, an empty --url keeps the stored url. A new file takes the url as given,
  // and its sample name is cleared, so the host name is used unless --name is given.
  if (exists) {
    if (!url->empty()) config.url = clean_url(*url);
  } else {
    config.url = clean_url(*url);
    config.name.clear();
  }
  if (auto name = option(options, "name")) config.name = *name;
  // A name made only of whitespace also falls back to the host name.
  if (trim(config.name).empty()) config.name = host_name();

  Json params = Json::object();
  params["code"] = code;
  // Zero jobs in flight, since nothing runs while pairing.
  params["info"] = system_info(config, 0);
  auto reply = RpcClient(config.url).call("pair", params);
  if (!reply) return fail(reply.error().text());

  std::optional<int64_t> worker_id = int64_member(*reply, "worker_id");
  if (!worker_id) return fail("risposta senza worker_id");
  std::optional<std::string> token = string_member(*reply, "token");
  if (!token) return fail("risposta senza token");
  config.worker_id = *worker_id;
  config.token = *token;
  // The name the server sends replaces the local one only when it is not blank.
  if (auto name = string_member(*reply, "name"); name && !trim(*name).empty()) {
    config.name = *name;
  }

  // The file is written only after the reply carried both worker_id and token, so a failed pairing
  // leaves it as it was.
  if (Status saved = save_config(path, config); !saved) return fail(saved.error());

  std::string out = "Accoppiamento riuscito.\n";
  out += "  worker_id : " + std::to_string(config.worker_id) + "\n";
  out += "  nome      : " + config.name + "\n";
  if (auto company = int64_member(*reply, "company_id")) {
    out += "  azienda   : " + std::to_string(*company) + "\n";
  }
  out += "  config    : " + path + "\n";
  out += "  azioni    : " + join(action_names(config), ", ") + "\n";
  out += "\nOra puoi avviare l'esecutore con `quillon-executor run`,\n";
  out += "oppure installarlo come servizio con `install-service`.\n";
  print_out(out);
  return {};
}

}  // namespace quillon
