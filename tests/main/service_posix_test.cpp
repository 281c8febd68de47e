// The systemd installer against a stand-in "systemctl" put alone on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/service_fixture.h"
#include "main/service_systemd.h"
#include "main/service_tools.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/fake_tools.h"
#include "support/paths.h"
#include "worker_program.h"

namespace quillon {
namespace {

using namespace service_testing;
using testing::FakeTools;

// --- systemd ---

// The unit that the installer writes is one that systemd itself accepts, escapes included.
TEST(SystemdUnit, PassesSystemdOwnCheck) {
  // The folder name holds a space, a percent sign and a dollar sign, so the ExecStart line built
  // from it has to get each of them through systemd's own quoting and specifier expansion.
  std::string dir = testing::make_temp_dir() + "/a b%c$d";
  fs::create_directory(dir);
  fs::path unit = fs::path(dir) / "quillon-executor.service";
  Result<std::string> exec = systemd_exec_start({executable_path().value(), dir + "/x.toml"});
  ASSERT_TRUE(exec.ok());
  write_text(unit.string(), systemd_unit_text(*exec, false));
  // When systemd-analyze cannot be started the Result is empty and the test is skipped. A nonzero
  // exit fails it and shows both output streams.
  Result<Completed> verified =
      run_to_end({"systemd-analyze", {"verify", unit.string()}}, std::nullopt, 1 << 20);
  if (!verified) GTEST_SKIP() << "systemd-analyze is not available";
  EXPECT_EQ(verified->exit_code, 0) << verified->out.bytes << verified->err.bytes;
}

// The members are built in declaration order before the body puts systemctl on PATH. folder makes
// a working folder holding executor.toml, so kRelativeConfig resolves inside it. target points at
// a fresh unit folder with the flag false; the user test sets it true and gets --user on every
// call.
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
  // The enable reply writes to standard error a byte that the printed report must show as
  // kReplacement.
  tools.answer("systemctl", "enable", 0, "", "Created symlink \xc0 quillon-executor.service.\n");
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_TRUE(s.ok()) << s.error();

  // daemon-reload has to come before enable --now. Each recorded call is the tool name followed by
  // every argument in brackets.
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"systemctl [daemon-reload]",
                                      "systemctl [enable] [--now] [quillon-executor]"}));
  std::string unit = read_text(unit_file());
  // Each directive is searched for between two newlines, so it matches only as a whole line. For
  // example, RestartSec=5 would not match a line reading RestartSec=50.
  for (const std::string& line :
       {"ExecStart=" + expected_start(folder.config()), std::string("Restart=on-failure"),
        std::string("RestartSec=5"), std::string("RestartPreventExitStatus=4"),
        std::string("KillSignal=SIGTERM"), std::string("TimeoutStopSec=120"),
        std::string("NoNewPrivileges=yes"), std::string("PrivateTmp=yes"),
        std::string("WantedBy=multi-user.target")}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  // Only the others-read bit is checked: masking the permissions with it must leave it set.
  EXPECT_EQ(fs::status(unit_file()).permissions() & fs::perms::others_read, fs::perms::others_read);
  // Each tool run is reported as "name args: uscita code", then its output, then an empty line.
  // The unit path comes first and the status and journal hints come last.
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
  // The unit folder does not exist yet, so the installer has to create its missing parents. The
  // flag true selects the user instance.
  target = {testing::make_temp_dir() + "/not/yet/there", true};
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_TRUE(s.ok()) << s.error();

  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"systemctl [--user] [daemon-reload]",
                                      "systemctl [--user] [enable] [--now] [quillon-executor]"}));
  std::string unit = read_text(unit_file());
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
  // A user unit has no PrivateTmp line and no ordering on network-online.
  EXPECT_EQ(unit.find("\nPrivateTmp="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("network-online"), std::string::npos) << unit;
  // rfind with start 0 returning 0 means the output begins with this notice.
  EXPECT_EQ(out.text.rfind("Non sei root: niente servizio di sistema.\n", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("systemctl --user enable --now: uscita 0\n"), std::string::npos);
  EXPECT_NE(out.text.find("\n  loginctl enable-linger\n"), std::string::npos) << out.text;
}

// An existing unit file makes the install fail before any systemctl call, and the file's text is
// left exactly as it was.
TEST_F(SystemdTest, ExistingUnitIsLeftAloneAndNothingRuns) {
  fs::create_directories(target.unit_dir);
  write_text(unit_file(), "# edited by hand\n");
  Status s = install_systemd_service(kRelativeConfig, target, out.sink());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "creazione del servizio fallita");
  EXPECT_EQ(read_text(unit_file()), "# edited by hand\n");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_NE(out.text.find("rimuovilo con `uninstall-service`"), std::string::npos) << out.text;
}

// Each case makes one systemctl step exit 1. The call count shows where the install stopped: 1
// when daemon-reload fails, 2 when enable fails. Each case uses its own FakeTools, so its count
// starts at zero.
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
    // The unit written before the failure stays in place.
    EXPECT_TRUE(fs::exists(here.unit_dir + "/quillon-executor.service"));  // nothing undone
  }
}

// A config path that does not exist stops the install before the unit folder is created or
// systemctl runs.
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
  // The first two calls come from the install and are sliced off. Uninstall disables with --now,
  // removes the unit and only then reloads.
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
  // All four tool names are installed so that any tool the program starts would be recorded. An
  // empty call list then proves that none ran. The error reaches stderr with the "Errore: " prefix
  // and exit code 1.
  for (auto name : {"net", "sc.exe", "schtasks", "systemctl"}) tools.install(name);
  testing::WorkerRun run =
      testing::run_worker({"install-service", "--config", "/nowhere/executor.toml"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Errore: il file di configurazione /nowhere/executor.toml non esiste: esegui prima "
            "`pair`\n");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace quillon
