// The Windows service installer against stand-in system tools ("net", "sc.exe", "schtasks")
// put alone on PATH: on Linux and, under Wine, through the Windows process runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/service_fixture.h"
#include "main/service_tools.h"
#include "main/service_windows.h"
#include "platform/system.h"
#include "support/fake_tools.h"

namespace quillon {
namespace {

using namespace service_testing;
using testing::FakeTools;

// run_tool returns the exit code and one text: standard output followed by standard error. Invalid
// bytes in either stream become kReplacement. The code is compared through exit_code_as_seen(1060)
// rather than 1060 itself.
TEST(RunTool, GivesCodeAndOutputThenErrorDecodedLossily) {
  FakeTools tools;
  tools.install("sc.exe");
  tools.answer("sc.exe", "query", 1060, "uscita\xff\n", "errore\xc3");
  Result<ToolRun> run = run_tool("sc.exe", {"query", "a b", "\"q\""});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, testing::exit_code_as_seen(1060));
  EXPECT_EQ(run->text, std::string("uscita") + kReplacement + "\nerrore" + kReplacement);
  // The arguments "a b" and "\"q\"" each reach the tool as a single argument, unchanged.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"sc.exe [query] [a b] [\"q\"]"});

  // A tool that is not on PATH gives an error. The message starts with the tool's name in
  // backticks and goes on to a nonempty reason.
  Result<ToolRun> missing = run_tool("schtasks", {"/query"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("impossibile eseguire `schtasks`: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("impossibile eseguire `schtasks`: ").size());
}

// is_elevated runs "net session". It is false when net cannot start, true when net exits 0 (the
// default answer) and false when net exits 2. Only two calls are recorded because the first
// attempt never started.
TEST(IsElevated, OnlyWhenNetSessionExitsZero) {
  FakeTools tools;
  EXPECT_FALSE(is_elevated());  // "net" cannot be started
  tools.install("net");
  EXPECT_TRUE(is_elevated());
  tools.answer("net", "session", 2, "", "Accesso negato.");
  EXPECT_FALSE(is_elevated());
  EXPECT_EQ(tools.calls(), std::vector<std::string>(2, "net [session]"));
}

// The elevated path is net session, then sc.exe create, then sc.exe start. "binPath= " plus the
// command line from expected_start goes as one argument. The start exits 1053, yet the install
// returns ok and prints the code, the output and a note about the scheduled-task alternative.
TEST(WindowsInstall, ElevatedCreatesAndStartsTheServiceWithAbsoluteConfig) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks"}) tools.install(name);
  tools.answer("sc.exe", "create", 0, "[SC] CreateService OPERAZIONI RIUSCITE");
  tools.answer("sc.exe", "start", 1053, "", "Il servizio non ha risposto\x80");
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service(kRelativeConfig, out.sink());
  ASSERT_TRUE(s.ok()) << s.error();  // a refused start still counts as installed
  std::string start = expected_start(folder.config());
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"net [session]",
                                      "sc.exe [create] [quillon-executor] [binPath= " + start +
                                          "] [start=] [auto] [DisplayName=] [Quillon Executor]",
                                      "sc.exe [start] [quillon-executor]"}));
  EXPECT_EQ(out.text, std::string("\nServizio `quillon-executor` creato (avvio automatico).\n"
                                  "sc.exe start: uscita ") +
                          std::to_string(testing::exit_code_as_seen(1053)) +
                          "\n"
                          "Il servizio non ha risposto" +
                          kReplacement +
                          "\n"
                          "Nota: sc.exe crea un servizio Windows vero e proprio; se il\n"
                          "processo non risponde al gestore servizi, usa l'alternativa\n"
                          "con attività pianificata (esegui questo comando NON elevato).\n");
}

// sc.exe create exits 73, so the install fails without a start call and suggests
// uninstall-service. An absolute config path is passed here.
TEST(WindowsInstall, ElevatedWithExistingServiceStopsAfterCreation) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe"}) tools.install(name);
  tools.answer("sc.exe", "create", 73, "[SC] CreateService NON RIUSCITO 1073:\n");
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service({{"config", folder.config()}}, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "creazione del servizio fallita");
  EXPECT_EQ(tools.calls().size(), 2u);  // net, sc.exe create: nothing is started
  EXPECT_EQ(out.text,
            "sc.exe create: uscita 73\n[SC] CreateService NON RIUSCITO 1073:\n\n"
            "Se il servizio esiste già, rimuovilo con `uninstall-service`.\n");
}

TEST(WindowsInstall, NotElevatedCreatesOnlyTheScheduledTask) {
  // Not elevated: "net session" refuses, or "net" cannot be started at all.
  for (bool net_present : {true, false}) {
    SCOPED_TRACE(net_present ? "net refuses" : "net missing");
    FakeTools tools;
    tools.install("schtasks");
    tools.install("sc.exe");
    if (net_present) {
      tools.install("net");
      tools.answer("net", "session", 2, "Errore di sistema 5.\n", "Accesso negato.\n");
    }
    tools.answer("schtasks", "create", 0, "OPERAZIONE RIUSCITA: \xe8 stata creata.");
    ConfigFolder folder;
    Capture out;

    Status s = install_windows_service(kRelativeConfig, out.sink());
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<std::string> expected = {"schtasks [/create] [/tn] [quillon-executor] [/tr] [" +
                                         expected_start(folder.config()) +
                                         "] [/sc] [onstart] [/rl] [limited] [/f]"};
    if (net_present) expected.insert(expected.begin(), "net [session]");
    EXPECT_EQ(tools.calls(), expected);
    EXPECT_EQ(out.text, std::string("Prompt NON elevato: niente servizio Windows.\n"
                                    "Uso invece un'attività pianificata all'avvio del sistema.\n"
                                    "schtasks /create: uscita 0\n"
                                    "OPERAZIONE RIUSCITA: ") +
                            kReplacement +
                            " stata creata.\n"
                            "Creata l'attività pianificata `quillon-executor` (avvio del "
                            "sistema).\n"
                            "Avviala subito con:  schtasks /run /tn quillon-executor\n"
                            "Per un servizio Windows vero, riesegui questo comando da un\n"
                            "prompt come amministratore.\n");
  }
}

// schtasks create exits 1, so the install fails with its own error. The report shows the refusal
// and no "Creata" line.
TEST(WindowsInstall, RefusedTaskFails) {
  FakeTools tools;
  tools.install("schtasks");
  tools.answer("schtasks", "create", 1, "", "ERRORE: Accesso negato.\n");
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service(kRelativeConfig, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "creazione dell'attività pianificata fallita");
  EXPECT_NE(out.text.find("schtasks /create: uscita 1\nERRORE: Accesso negato.\n\n"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("Creata"), std::string::npos);
}

// With net present the process counts as elevated. The failure to start sc.exe comes back as the
// install's error, and nothing is printed.
TEST(WindowsInstall, ToolThatCannotStartEndsTheCommand) {
  FakeTools tools;
  tools.install("net");  // elevated, but there is no sc.exe
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service(kRelativeConfig, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("impossibile eseguire `sc.exe`: ", 0), 0u) << s.error();
  EXPECT_EQ(out.text, "");
}

// The missing config is detected before even "net session" runs, so there are no calls and no
// output.
TEST(WindowsInstall, MissingConfigRunsNothing) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks"}) tools.install(name);
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service({{"config", "altro.toml"}}, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "il file di configurazione " +
                           (fs::path(folder.dir()) / "altro.toml").string() +
                           " non esiste: esegui prima `pair`");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(out.text, "");
}

// When elevated, stop, delete and the task delete all run whatever their exit codes. Each result
// is printed and the uninstall still returns ok.
TEST(WindowsUninstall, ElevatedRemovesServiceAndTaskWhateverTheCodes) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks"}) tools.install(name);
  tools.answer("sc.exe", "stop", 62, "[SC] ControlService NON RIUSCITO 1062\n");
  tools.answer("sc.exe", "delete", 36, "[SC] OpenService NON RIUSCITO 1060\n");
  tools.answer("schtasks", "delete", 1, "", "ERRORE: impossibile trovare \xff\n");
  Capture out;

  Status s = uninstall_windows_service(out.sink());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"net [session]", "sc.exe [stop] [quillon-executor]",
                                      "sc.exe [delete] [quillon-executor]",
                                      "schtasks [/delete] [/tn] [quillon-executor] [/f]"}));
  EXPECT_EQ(out.text, std::string("sc.exe stop: uscita 62\n"
                                  "[SC] ControlService NON RIUSCITO 1062\n\n"
                                  "sc.exe delete: uscita 36\n"
                                  "[SC] OpenService NON RIUSCITO 1060\n\n"
                                  "schtasks /delete: uscita 1\n"
                                  "ERRORE: impossibile trovare ") +
                          kReplacement +
                          "\n\n"
                          "Rimozione conclusa. Il file di configurazione non è stato toccato.\n");
}

// "net session" exits 2, so only the scheduled task is deleted and sc.exe is never called.
TEST(WindowsUninstall, NotElevatedLeavesServicesAlone) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks"}) tools.install(name);
  tools.answer("net", "session", 2);
  Capture out;

  ASSERT_TRUE(uninstall_windows_service(out.sink()).ok());
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"net [session]",
                                      "schtasks [/delete] [/tn] [quillon-executor] [/f]"}));
  EXPECT_EQ(out.text,
            "schtasks /delete: uscita 0\n\n"
            "Rimozione conclusa. Il file di configurazione non è stato toccato.\n");

  FakeTools without_schtasks;
  // With without_schtasks, schtasks cannot be started, and that failure is the one thing that
  // makes uninstall return an error.
  Status s = uninstall_windows_service(out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("impossibile eseguire `schtasks`: ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace quillon
