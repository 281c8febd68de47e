// The command `status`: what this machine would do, and one heartbeat to prove the token.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "actions/command.h"
#include "common/log.h"
#include "common/text.h"
#include "main/commands.h"
#include "main/system_info.h"
#include "rpc/rpc_client.h"

namespace quillon {

namespace {

// Command actions show their own timeout or kDefaultTimeoutS; any other action kind shows a fixed
// 30.
uint64_t shown_timeout(const ActionDef& action) {
  if (const auto* command = std::get_if<CommandAction>(&action)) {
    return command->timeout_s.value_or(kDefaultTimeoutS);
  }
  return 30;
}

}  // namespace

Status status_command(const Options& options) {
  std::string path = config_path(options);
  Result<Config> loaded = load_config(path);
  // A configuration that fails to load returns before anything is printed.
  if (!loaded) return fail(loaded.error());
  const Config& config = *loaded;

  std::string out;
  out += "File di configurazione : " + path + "\n";
  out += "Server                 : " + config.url + "\n";
  out += "Nome                   : " + config.name + "\n";
  out += "worker_id              : " + std::to_string(config.worker_id) + "\n";
  out += "Concorrenza            : " + std::to_string(config.concurrency) + "\n";
  out += "Tipi di lavoro         : " + join(effective_kinds(config), ", ") + "\n";
  out += "Azioni dichiarate      :\n";
  if (config.actions.empty()) out += "  (nessuna: questa macchina non eseguirà nulla)\n";
  for (const auto& [name, action] : config.actions) {
    out += "  " + name + "  (timeout " + std::to_string(shown_timeout(action)) + " s)\n";
  }
  // An unpaired machine gets the summary plus a hint and a success status, with no network call.
  if (!is_paired(config)) {
    out += "\nNon accoppiato: esegui prima `quillon-executor pair`.\n";
    print_out(out);
    return {};
  }
  print_out(out);

  Json params = Json::object();
  params["info"] = system_info(config, 0);
  params["token"] = config.token;
  params["worker_id"] = config.worker_id;
  // The heartbeat sends the stored token and worker_id, so a successful reply shows that the
  // server accepts them.
  auto reply = RpcClient(config.url).call("heartbeat", params);
  if (reply) {
    out = "\nBattito inviato: il server risponde.\n";
    if (auto name = string_member(*reply, "name")) out += "  nome sul server : " + *name + "\n";
    // A reply without an integer poll_s is shown as 5 s.
    out += "  intervallo poll : " + std::to_string(int64_member(*reply, "poll_s").value_or(5)) +
           " s\n";
    print_out(out);
    return {};
  }
  // A rejected token ends the process directly with exit code 3, which sets it apart from the
  // ordinary failure status returned below; stderr is flushed first.
  if (reply.error().kind == RpcError::Kind::kUnauthorized) {
    print_out("\nToken rifiutato dal server (401): " + reply.error().message +
              "\nRifai l'accoppiamento con un nuovo codice.\n");
    std::fflush(stderr);
    std::exit(3);
  }
  // Every other RPC error, transport or server, becomes a plain failure carrying the error's full
  // text.
  return fail("battito fallito: " + reply.error().text());
}

}  // namespace quillon
