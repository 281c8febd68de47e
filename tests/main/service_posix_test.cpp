// Service installation against stand-in system tools: small shell scripts named "net",
// "sc.exe", "schtasks" and "systemctl", put alone on PATH, that record every call and answer
// with scripted exit codes and output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "main/service_fixture.h"
#include "main/service_systemd.h"
#include "main/service_tools.h"
#include "main/service_windows.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/paths.h"

namespace quillon {
namespace {

using namespace service_testing;

const char kReplacement[] = "\xEF\xBF\xBD";

// A folder of stand-in tools that is the whole PATH while the object lives. Each call is
// recorded as one line: the program name, then each argument in brackets. A call is answered
// from the files answers/<name>.<word>.{out,err,code}, where <word> is the first argument
// without a leading "/" (after a leading "--user"); with no such files the tool says nothing
// and exits 0.
class FakeTools {
 public:
  FakeTools() : dir_(testing::make_temp_dir()) {
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "answers");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", old_path_.c_str(), 1); }

  void install(const std::string& name) {
    std::string d = dir_.string();
    std::string script =
        "#!/bin/sh\n"
        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;"
        " printf '\\n'; } >> '" +
        d +
        "/calls'\n"
        "[ \"$1\" = --user ] && shift\n"
        "k='" +
        d +
        "/answers/'\"${0##*/}.${1#/}\"\n"
        "[ -f \"$k.out\" ] && /bin/cat \"$k.out\"\n"
        "[ -f \"$k.err\" ] && /bin/cat \"$k.err\" >&2\n"
        "[ -f \"$k.code\" ] && exit \"$(/bin/cat \"$k.code\")\"\n"
        "exit 0\n";
    fs::path file = dir_ / "bin" / name;
    write_all(file, script);
    fs::permissions(file, fs::perms::owner_all);
  }

  void answer(const std::string& name, const std::string& word, int code,
              const std::string& out = "", const std::string& err = "") {
    fs::path base = dir_ / "answers" / (name + "." + word);
    write_all(base.string() + ".code", std::to_string(code));
    write_all(base.string() + ".out", out);
    write_all(base.string() + ".err", err);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_all(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path dir_;
  std::string old_path_;
};

// The command line that an installed service starts, built from what the tests know.
std::string expected_start(const std::string& config) {
  return "\"" + executable_path().value() + "\" run --config \"" + config + "\"";
}

TEST(RunTool, GivesCodeAndOutputThenErrorDecodedLossily) {
  FakeTools tools;
  tools.install("sc.exe");
  tools.answer("sc.exe", "query", 1060, "uscita\xff\n", "errore\xc3");
  Result<ToolRun> run = run_tool("sc.exe", {"query", "a b", "\"q\""});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 1060 % 256);  // POSIX keeps the low byte of an exit code
  EXPECT_EQ(run->text, std::string("uscita") + kReplacement + "\nerrore" + kReplacement);
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"sc.exe [query] [a b] [\"q\"]"});

  Result<ToolRun> missing = run_tool("schtasks", {"/query"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("impossibile eseguire `schtasks`: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("impossibile eseguire `schtasks`: ").size());
}

TEST(IsElevated, OnlyWhenNetSessionExitsZero) {
  FakeTools tools;
  EXPECT_FALSE(is_elevated());  // "net" cannot be started
  tools.install("net");
  EXPECT_TRUE(is_elevated());
  tools.answer("net", "session", 2, "", "Accesso negato.");
  EXPECT_FALSE(is_elevated());
  EXPECT_EQ(tools.calls(), std::vector<std::string>(2, "net [session]"));
}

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
                                  "sc.exe start: uscita 29\n"  // 1053 in a POSIX exit byte
                                  "Il servizio non ha risposto") +
                          kReplacement +
                          "\n"
                          "Nota: sc.exe crea un servizio Windows vero e proprio; se il\n"
                          "processo non risponde al gestore servizi, usa l'alternativa\n"
                          "con attività pianificata (esegui questo comando NON elevato).\n");
}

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

TEST(WindowsInstall, MissingConfigRunsNothing) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks"}) tools.install(name);
  ConfigFolder folder;
  Capture out;

  Status s = install_windows_service({{"config", "altro.toml"}}, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "il file di configurazione " + folder.dir() +
                           "/altro.toml non esiste: esegui prima `pair`");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(out.text, "");
}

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
  Status s = uninstall_windows_service(out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("impossibile eseguire `schtasks`: ", 0), 0u) << s.error();
}

// --- systemd ---

// The unit that the installer writes is one that systemd itself accepts, escapes included.
TEST(SystemdUnit, PassesSystemdOwnCheck) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not available";
  }
  std::string dir = testing::make_temp_dir() + "/a b%c$d";
  fs::create_directory(dir);
  fs::path unit = fs::path(dir) / "quillon-executor.service";
  Result<std::string> exec = systemd_exec_start({executable_path().value(), dir + "/x.toml"});
  ASSERT_TRUE(exec.ok());
  write_all(unit, systemd_unit_text(*exec, false));
  std::string command = "systemd-analyze verify '" + unit.string() + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << said;
}

class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest() { tools.install("systemctl"); }

  std::string unit_file() const { return target.unit_dir + "/quillon-executor.service"; }

  FakeTools tools;
  ConfigFolder folder;
  Capture out;
  SystemdTarget target{testing::make_temp_dir() + "/systemd/system", false};
};

TEST_F(SystemdTest, InstallAsRootWritesTheUnitAndEnablesIt) {
  tools.answer("systemctl", "enable", 0, "", "Created symlink \xc0 quillon-executor.service.\n");
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_TRUE(s.ok()) << s.error();

  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"systemctl [daemon-reload]",
                                      "systemctl [enable] [--now] [quillon-executor]"}));
  std::string unit = read_all(unit_file());
  for (const std::string& line :
       {"ExecStart=" + expected_start(folder.config()), std::string("Restart=on-failure"),
        std::string("RestartSec=5"), std::string("RestartPreventExitStatus=4"),
        std::string("KillSignal=SIGTERM"), std::string("TimeoutStopSec=120"),
        std::string("NoNewPrivileges=yes"), std::string("PrivateTmp=yes"),
        std::string("WantedBy=multi-user.target")}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(fs::status(unit_file()).permissions() & fs::perms::others_read, fs::perms::others_read);
  EXPECT_EQ(out.text, std::string("Unità scritta: ") + unit_file() +
                          "\n"
                          "systemctl daemon-reload: uscita 0\n\n"
                          "systemctl enable --now: uscita 0\n"
                          "Created symlink " +
                          kReplacement +
                          " quillon-executor.service.\n\n"
                          "\nServizio `quillon-executor` creato e avviato (avvio automatico).\n"
                          "Stato:  systemctl status quillon-executor\n"
                          "Registro:  journalctl -u quillon-executor\n");
}

TEST_F(SystemdTest, InstallAsUserUsesTheUserInstanceAndHintsAtLinger) {
  target = {testing::make_temp_dir() + "/not/yet/there", true};
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_TRUE(s.ok()) << s.error();

  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"systemctl [--user] [daemon-reload]",
                                      "systemctl [--user] [enable] [--now] [quillon-executor]"}));
  std::string unit = read_all(unit_file());
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("\nPrivateTmp="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("network-online"), std::string::npos) << unit;
  EXPECT_EQ(out.text.rfind("Non sei root: niente servizio di sistema.\n", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("systemctl --user enable --now: uscita 0\n"), std::string::npos);
  EXPECT_NE(out.text.find("\n  loginctl enable-linger\n"), std::string::npos) << out.text;
}

TEST_F(SystemdTest, ExistingUnitIsLeftAloneAndNothingRuns) {
  fs::create_directories(target.unit_dir);
  write_all(unit_file(), "# edited by hand\n");
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "creazione del servizio fallita");
  EXPECT_EQ(read_all(unit_file()), "# edited by hand\n");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_NE(out.text.find("rimuovilo con `uninstall-service`"), std::string::npos) << out.text;
}

TEST_F(SystemdTest, RefusalsEndTheInstall) {
  struct Case {
    std::string word, error;
    size_t calls;
  };
  const Case cases[] = {
      {"daemon-reload", "ricaricamento delle unità di systemd fallito", 1},
      {"enable", "attivazione del servizio fallita", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    FakeTools fresh;
    fresh.install("systemctl");
    fresh.answer("systemctl", c.word, 1, "", "Failed to connect to bus\n");
    SystemdTarget here{testing::make_temp_dir(), true};
    Capture captured;
    Status s = install_systemd_service(kRelativeConfig, here, captured.sink());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(fresh.calls().size(), c.calls);
    EXPECT_NE(captured.text.find(": uscita 1\nFailed to connect to bus\n\n"), std::string::npos)
        << captured.text;
    EXPECT_TRUE(fs::exists(here.unit_dir + "/quillon-executor.service"));  // nothing undone
  }
}

TEST_F(SystemdTest, MissingConfigWritesAndRunsNothing) {
  Status s = install_systemd_service({{"config", "/nowhere/executor.toml"}}, target, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "il file di configurazione /nowhere/executor.toml non esiste: esegui prima `pair`");
  EXPECT_FALSE(fs::exists(target.unit_dir));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(SystemdTest, UninstallRemovesTheUnitAndKeepsTheConfig) {
  ASSERT_TRUE(install_systemd_service(kRelativeConfig, target, out.sink()).ok());
  out.text.clear();

  ASSERT_TRUE(uninstall_systemd_service(target, out.sink()).ok());
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(fs::exists(folder.config()));
  std::vector<std::string> calls = tools.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            (std::vector<std::string>{"systemctl [disable] [--now] [quillon-executor]",
                                      "systemctl [daemon-reload]"}));
  EXPECT_EQ(out.text,
            "systemctl disable --now: uscita 0\n\n"
            "Unità rimossa: " +
                unit_file() +
                "\n"
                "systemctl daemon-reload: uscita 0\n\n"
                "Rimozione conclusa. Il file di configurazione non è stato toccato.\n");

  // Nothing left to remove: the refusal is shown and the command still succeeds.
  tools.answer("systemctl", "disable", 1, "",
               "Unit file quillon-executor.service does not exist.\n");
  out.text.clear();
  ASSERT_TRUE(uninstall_systemd_service(target, out.sink()).ok());
  EXPECT_NE(out.text.find("systemctl disable --now: uscita 1\nUnit file"), std::string::npos);
  EXPECT_NE(out.text.find("Nessuna unità da rimuovere: " + unit_file() + "\n"), std::string::npos);
}

// Through the real program: the command fails before it writes or runs anything.
TEST(ServiceCommand, MissingConfigFailsBeforeAnythingHappens) {
  FakeTools tools;
  for (auto name : {"net", "sc.exe", "schtasks", "systemctl"}) tools.install(name);
  ProcessOptions options;
  options.program = testing::executable_path();
  options.args = {"install-service", "--config", "/nowhere/executor.toml"};
  Result<Completed> done = run_to_end(options, std::nullopt, 1 << 20);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_EQ(done->out.bytes, "");
  EXPECT_EQ(done->err.bytes,
            "Errore: il file di configurazione /nowhere/executor.toml non esiste: esegui prima "
            "`pair`\n");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace quillon
