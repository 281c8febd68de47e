/*
 * Runs the built program's status command against a FakeServer and checks what it prints and
 * returns. write_config writes a configuration with url, name, worker_id, token and an optional
 * actions table. report builds the header that the command always prints first, before any server
 * contact. A machine with a nonzero worker_id sends one heartbeat and prints the reply, while
 * worker_id 0 sends nothing. A 401 reply exits 3, a network failure exits 1 after the header, and
 * a file that cannot be read exits 1 with nothing on standard output.
 */
#include <gtest/gtest.h>

#include "main/config.h"
#include "main/system_info.h"
#include "support/fake_server.h"
#include "worker_program.h"

namespace quillon {
namespace {

using testing::FakeServer;
using testing::result_error;
using testing::rpc_result;

constexpr const char* kActions =
    "[actions]\n"
    "stampa = { cmd = \"lp\", args = [\"-\"], timeout_s = 30 }\n"
    "backup = { cmd = \"/bin/true\" }\n"
    "ping = { builtin = \"ping\" }\n";

std::string write_config(const std::string& url, int64_t worker_id, const std::string& actions) {
  std::string path = testing::make_temp_dir() + "/executor.toml";
  testing::write_text(path, "url = \"" + url + "\"\nname = \"Cassa 1\"\nworker_id = " +
                                std::to_string(worker_id) + "\ntoken = \"segreto\"\n" + actions);
  return path;
}

std::string report(const std::string& path, const std::string& url, int64_t worker_id,
                   const std::string& action_lines) {
  return "File di configurazione : " + path + "\nServer                 : " + url +
         "\nNome                   : Cassa 1\nworker_id              : " +
         std::to_string(worker_id) +
         "\nConcorrenza            : 1\nTipi di lavoro         : device.command\n"
         "Azioni dichiarate      :\n" +
         action_lines;
}

// The actions come out sorted by name (backup, ping, stampa), not in declared order. backup
// declares no timeout_s and shows 60 s.
constexpr const char* kActionLines =
    "  backup  (timeout 60 s)\n  ping  (timeout 30 s)\n  stampa  (timeout 30 s)\n";

TEST(Status, PairedMachineProvesItsToken) {
  struct Case {
    const char* name;
    Json reply;
    std::string tail;
  };
  // poll_s is printed as given when it is an integer, 0 and -2 included. When it is missing or a
  // float, 5 s is shown.
  const Case cases[] = {
      {"name and poll_s 0",
       {{"name", "Cassa server"}, {"poll_s", 0}},
       "  nome sul server : Cassa server\n  intervallo poll : 0 s\n"},
      {"negative poll_s", {{"poll_s", -2}}, "  intervallo poll : -2 s\n"},
      {"nothing", Json::object(), "  intervallo poll : 5 s\n"},
      {"poll_s a float", {{"poll_s", 3.5}}, "  intervallo poll : 5 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.script("heartbeat", rpc_result(c.reply));
    // The URL keeps its trailing slash and the header prints it as written.
    std::string path = write_config(server.url() + "/", 7, kActions);
    auto run = testing::run_worker({"status", "--config", path});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, report(path, server.url() + "/", 7, kActionLines) +
                           "\nBattito inviato: il server risponde.\n" + c.tail);
    EXPECT_EQ(run.err, "");
    auto calls = server.calls("heartbeat");
    ASSERT_EQ(calls.size(), 1u);
    auto config = load_config(path);
    // The heartbeat carries system_info(config, 0) as info, plus the token and worker_id from the
    // file.
    EXPECT_EQ(calls[0].params,
              Json({{"info", system_info(*config, 0)}, {"token", "segreto"}, {"worker_id", 7}}));
  }
}

TEST(Status, UnpairedMachineSendsNothing) {
  FakeServer server;
  std::string path = write_config(server.url(), 0, "");
  auto run = testing::run_worker({"status", "--config", path});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            report(path, server.url(), 0, "  (nessuna: questa macchina non eseguirà nulla)\n") +
                "\nNon accoppiato: esegui prima `quillon-executor pair`.\n");
  EXPECT_TRUE(server.calls().empty());
}

TEST(Status, RefusedTokenExitsThree) {
  FakeServer server;
  // A 401 rejection still prints the header, then the server's message and a re-pairing hint, with
  // nothing on stderr.
  server.script("heartbeat", result_error("revocato", 401));
  std::string path = write_config(server.url(), 7, kActions);
  auto run = testing::run_worker({"status", "--config", path});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.out, report(path, server.url(), 7, kActionLines) +
                         "\nToken rifiutato dal server (401): revocato\n"
                         "Rifai l'accoppiamento con un nuovo codice.\n");
  EXPECT_EQ(run.err, "");
}

TEST(Status, UnreachableServerFailsAfterTheReport) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string path = write_config(url, 7, kActions);
  auto run = testing::run_worker({"status", "--config", path});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, report(path, url, 7, kActionLines));
  EXPECT_EQ(run.err.rfind("Errore: battito fallito: errore di rete: ", 0), 0u) << run.err;
}

TEST(Status, UnreadableConfigurationPrintsOnlyTheError) {
  std::string path = testing::make_temp_dir() + "/manca.toml";
  auto run = testing::run_worker({"status", "--config", path});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The configuration is read before anything is printed, so standard output stays empty.
  EXPECT_EQ(run.err.rfind("Errore: impossibile leggere " + path + ": ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace quillon
