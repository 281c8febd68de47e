/*
 * Tests the `pair` subcommand end to end. Each case scripts a FakeServer reply for the "pair" RPC
 * and runs the worker program with command-line arguments. It then checks the exit code, the exact
 * stdout and stderr text, the params the server received, and the config file left on disk.
 * success_text builds the whole expected stdout, so success cases compare complete output. The
 * cases cover a fresh path, merging into an existing file, an empty action list, arguments
 * rejected before any request, and replies that must leave the existing file byte-for-byte
 * unchanged.
 */
#include <gtest/gtest.h>

#include "main/config.h"
#include "platform/host_name.h"
#include "support/fake_server.h"
#include "worker_program.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::raw_reply;
using testing::rpc_error;
using testing::rpc_result;

// The "azienda" line appears only when `company` has a value. Callers pass std::nullopt when the
// reply carries no company_id.
std::string success_text(int64_t id, const std::string& name, std::optional<int64_t> company,
                         const std::string& path, const std::string& actions) {
  std::string text = "Accoppiamento riuscito.\n  worker_id : " + std::to_string(id) +
                     "\n  nome      : " + name + "\n";
  if (company) text += "  azienda   : " + std::to_string(*company) + "\n";
  return text + "  config    : " + path + "\n  azioni    : " + actions +
         "\n\nOra puoi avviare l'esecutore con `quillon-executor run`,\n"
         "oppure installarlo come servizio con `install-service`.\n";
}

TEST(Pair, FreshMachineGetsTheStartingConfiguration) {
  FakeServer server;
  server.script("pair", rpc_result({{"company_id", 3}, {"token", "segreto"}, {"worker_id", 42}}));
  // None of the parent directories exist yet, so a successful pair must create them before writing
  // the file.
  std::string path = testing::make_temp_dir() + "/nuova/cartella/executor.toml";

  // The spaces and trailing "// " around the url, and the space and tab around the code, are
  // trimmed away. The server sees "123456", and the saved url equals server.url() exactly.
  auto run = testing::run_worker(
      {"pair", "--url", " " + server.url() + "// ", "--code", " 123456\t", "--config", path});
  ASSERT_EQ(run.code, 0) << run.err;
  // With no file and no name in the reply, the name is host_name(). The actions "ping, stato" are
  // the starting set written for a fresh file.
  EXPECT_EQ(run.out, success_text(42, host_name(), 3, path, "ping, stato"));

  auto calls = server.calls("pair");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params["code"], "123456");
  const Json& info = calls[0].params["info"];
  // Nothing is running at pairing time, so the reported load "carico" is 0.
  EXPECT_EQ(info["carico"], 0);
  EXPECT_EQ(info["actions"], Json({"ping", "stato"}));
  EXPECT_EQ(info["kinds"], Json({"device.command"}));
  EXPECT_EQ(info["concurrency"], 1);

  auto saved = load_config(path);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->url, server.url());
  EXPECT_EQ(saved->name, host_name());
  EXPECT_EQ(saved->worker_id, 42);
  EXPECT_EQ(saved->token, "segreto");
  EXPECT_EQ(saved->concurrency, 1u);
  EXPECT_EQ(effective_kinds(*saved), std::vector<std::string>{"device.command"});
  EXPECT_EQ(action_names(*saved), (std::vector<std::string>{"ping", "stato"}));
}

TEST(Pair, ExistingFileKeepsItsSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // after --code
    Json reply;
    std::string expected_name;
  };
  // These cases fix the name precedence. A reply name that is blank after trimming is ignored.
  // --name is stored as given, with its spaces kept, when the reply has no name. A non-blank reply
  // name beats --name.
  const Case cases[] = {
      {"blank server name keeps the local one", {}, {{"name", "   "}}, "Cassa locale"},
      {"--name replaces it", {"--name", " Banco 2 "}, Json::object(), " Banco 2 "},
      {"server name wins over --name", {"--name", "x"}, {{"name", "Dal server"}}, "Dal server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // Copied because `cases` is const. worker_id and token are added to every reply because
    // pairing refuses a reply without them.
    Json reply = c.reply;
    reply["worker_id"] = 9;
    reply["token"] = "nuovo";
    server.script("pair", rpc_result(reply));
    std::string path = testing::make_temp_dir() + "/executor.toml";
    // The existing file carries its own url, name, concurrency 4, kind "ai.agentic" and one
    // command action. The run must keep all of these while replacing worker_id and token.
    testing::write_text(path, "url = \"" + server.url() +
                                  "\"\nname = \"Cassa locale\"\nworker_id = 3\ntoken = \"vecchio\""
                                  "\nconcurrency = 4\nkinds = [\"ai.agentic\"]\n[actions]\n"
                                  "stampa = { cmd = \"lp\", args = [\"-\"], stdin = \"testo\" }\n");
    // An empty --url keeps the file's url.
    std::vector<std::string> args{"pair", "--url=", "--code", "654321"};
    // Extra arguments go after --code and before --config.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--config", path});
    auto run = testing::run_worker(args);
    ASSERT_EQ(run.code, 0) << run.err;
    // Only the file's own action "stampa" is listed, so the starting ping and stato actions are
    // not added to an existing file.
    EXPECT_EQ(run.out, success_text(9, c.expected_name, std::nullopt, path, "stampa"));

    auto saved = load_config(path);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->url, server.url());
    EXPECT_EQ(saved->name, c.expected_name);
    EXPECT_EQ(saved->worker_id, 9);
    EXPECT_EQ(saved->token, "nuovo");
    EXPECT_EQ(saved->concurrency, 4u);
    EXPECT_EQ(saved->kinds, std::vector<std::string>{"ai.agentic"});
    // The action survives the rewrite with its command, arguments and stdin intact. The fourth
    // field stays empty as in the file.
    EXPECT_EQ(saved->actions.at("stampa"),
              ActionDef(CommandAction{"lp", {"-"}, "testo", std::nullopt}));
  }
}

TEST(Pair, NoActionsShowAnEmptyList) {
  FakeServer server;
  server.script("pair", rpc_result({{"token", "t"}, {"worker_id", 1}}));
  std::string path = testing::make_temp_dir() + "/executor.toml";
  // The file has a url and a name but no [actions] table. The printed action list is therefore
  // empty, and the port-1 url is replaced by --url.
  testing::write_text(path, "url = \"http://127.0.0.1:1\"\nname = \"n\"\n");
  auto run =
      testing::run_worker({"pair", "--url", server.url(), "--code", "000000", "--config", path});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, success_text(1, "n", std::nullopt, path, ""));
  EXPECT_EQ(load_config(path)->url, server.url());
}

TEST(Pair, BadCodesAreRefusedBeforeAnyTraffic) {
  FakeServer server;
  std::string path = testing::make_temp_dir() + "/executor.toml";
  // Wrong length, a letter, non-ASCII digits and an inner space are all refused. Outer whitespace,
  // as in the fresh-machine test, is trimmed instead.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--code", "12345"}, "il codice di accoppiamento deve essere di 6 cifre"},
      {{"--code", "1234567"}, "il codice di accoppiamento deve essere di 6 cifre"},
      {{"--code", "12a456"}, "il codice di accoppiamento deve essere di 6 cifre"},
      {{"--code", "١٢٣٤٥٦"}, "il codice di accoppiamento deve essere di 6 cifre"},
      {{"--code", "12 456"}, "il codice di accoppiamento deve essere di 6 cifre"},
      {{"--code"}, "manca l'opzione --code"},
  };
  // In the last case --code is followed directly by --config, which counts as a missing value
  // rather than a code.
  for (const auto& [code, message] : cases) {
    std::vector<std::string> args{"pair", "--url", server.url()};
    args.insert(args.end(), code.begin(), code.end());
    args.insert(args.end(), {"--config", path});
    auto run = testing::run_worker(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Errore: " + message + "\n");
  }
  // Here "--url" is followed by "--code", so the url counts as missing and the remaining options
  // are not read as its value.
  auto run = testing::run_worker({"pair", "--url", "--code", "123456", "--config", path});
  EXPECT_EQ(run.err, "Errore: manca l'opzione --url\n");
  // After every refused run, no request reached the server and the config file was never created.
  EXPECT_TRUE(server.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Pair, RefusedOrIncompleteRepliesWriteNothing) {
  // A string or floating-point worker_id is refused like a missing one, and so is a non-string
  // token. A null result reports worker_id, so that field is checked first. A 401 and an RPC error
  // each report their HTTP status in the message.
  const std::pair<testing::ScriptedReply, std::string> cases[] = {
      {rpc_result({{"token", "t"}, {"worker_id", "5"}}), "risposta senza worker_id"},
      {rpc_result({{"token", "t"}, {"worker_id", 5.0}}), "risposta senza worker_id"},
      {rpc_result({{"token", 5}, {"worker_id", 5}}), "risposta senza token"},
      {rpc_result(nullptr), "risposta senza worker_id"},
      {raw_reply(401, "codice non valido"), "non autorizzato (401): codice non valido"},
      {rpc_error("codice scaduto"), "errore remoto (200): codice scaduto"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    FakeServer server;
    server.script("pair", reply);
    std::string path = testing::make_temp_dir() + "/executor.toml";
    std::string before = "url = \"" + server.url() + "\"\nworker_id = 3\ntoken = \"vecchio\"\n";
    testing::write_text(path, before);
    auto run =
        testing::run_worker({"pair", "--url", server.url(), "--code", "123456", "--config", path});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Errore: " + message + "\n");
    EXPECT_EQ(run.out, "");
    // Byte equality proves the file was not rewritten at all, not just rewritten with equal
    // values.
    EXPECT_EQ(testing::read_text(path), before);
  }
}

}  // namespace
}  // namespace quillon
