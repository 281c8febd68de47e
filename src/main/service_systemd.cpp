/*
 * Writes, enables, disables and removes a systemd unit for the worker. systemd_target picks the
 * system unit directory when the process has superuser rights and a user unit directory otherwise.
 * systemd_exec_start quotes the program and configuration paths into the ExecStart line, and
 * systemd_unit_text builds the unit around it. Install creates the file only if it is absent, then
 * runs daemon-reload and enable --now; uninstall runs disable --now, removes the file, then
 * daemon-reload. Each systemctl step's exit code and text are printed through the given sink.
 */
#include "main/service_systemd.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "platform/system.h"

namespace quillon {

namespace {

const char kUnitFile[] = "quillon-executor.service";

std::string unit_path(const SystemdTarget& target) {
  // The unit file name is joined to the target's unit directory through filesystem paths, then
  // converted back to UTF-8.
  return utf8_from_path(path_from_utf8(target.unit_dir) / kUnitFile);
}

// `systemctl`, with --user for a user unit, then the given arguments.
ToolCommand systemctl(const SystemdTarget& target, std::vector<std::string> args) {
  ToolCommand call{"systemctl", {}};
  // --user goes first, before the subcommand and its arguments.
  if (target.user) call.args.push_back("--user");
  for (auto& a : args) call.args.push_back(std::move(a));
  return call;
}

// "systemctl --user enable --now" and the like: the call without the unit name.
std::string label_of(const ToolCommand& call) {
  std::string label = call.program;
  for (const auto& a : call.args) {
    // For example, {"--user", "enable", "--now", kServiceName} gives "systemctl --user enable
    // --now".
    if (a == kServiceName) continue;
    label += " " + a;
  }
  return label;
}

// One word of ExecStart inside double quotes: systemd reads backslash escapes there, "%" as a
// specifier and "$" as a variable.
Result<std::string> quoted_word(const std::string& text) {
  std::string word = "\"";
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Control bytes, newline among them, are refused because they would break the single ExecStart
    // line; bytes from 0x80 up pass unchanged, so UTF-8 paths are kept.
    if (b < 0x20 || b == 0x7F) {
      return fail("il percorso " + text +
                  " contiene caratteri di controllo: non va in un'unità systemd");
    }
    // For example, /opt/a%b$c"d becomes "/opt/a%%b$$c\"d".
    if (c == '\\' || c == '"') word += '\\';
    if (c == '%') word += '%';
    if (c == '$') word += '$';
    word += c;
  }
  word += '"';
  return word;
}

// Creates the unit file; an existing one is left alone and reported as such.
enum class Written { kNew, kExists };
Result<Written> write_unit(const std::string& path, const std::string& text) {
  std::filesystem::path file = path_from_utf8(path);
  std::error_code ec;
  // create_directories reports no error when the directory already exists.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return fail("impossibile creare " + utf8_from_path(file.parent_path()) + ": " + ec.message());
  // Mode "x" makes fopen fail with EEXIST on an existing file, so checking and creating are one
  // step and an existing unit is never overwritten.
  std::FILE* f = std::fopen(path.c_str(), "wx");
  if (f == nullptr) {
    int err = errno;
    if (err == EEXIST) return Written::kExists;
    return fail("impossibile scrivere " + path + ": " + std::generic_category().message(err));
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is read right after fwrite, before fclose can change it; a fclose error is used only
  // when the write itself succeeded, so the first failure's errno is the one reported.
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok)
    return fail("impossibile scrivere " + path + ": " + std::generic_category().message(err));
  return Written::kNew;
}

// Runs a systemctl step and shows its code and text; the run is given back for judging.
Result<ToolRun> run_and_show(const ToolCommand& call, const TextSink& out) {
  // Only a tool that cannot be run is an error here; the caller judges the exit code.
  Result<ToolRun> run = run_tool(call);
  if (!run) return fail(run.error());
  print_tool_run(out, label_of(call), *run);
  return run;
}

}  // namespace

Result<SystemdTarget> systemd_target() {
  // Superuser rights give a system unit; otherwise a user unit.
  if (has_superuser_rights()) return SystemdTarget{"/etc/systemd/system", false};
  std::string base;
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME=/home/u gives
  // /home/u/.config/systemd/user.
  if (auto xdg = environment_variable("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (auto home = environment_variable("HOME"); home && !home->empty()) {
    base = *home + "/.config";
  } else {
    return fail("cartella dell'utente ignota: HOME non è impostata");
  }
  return SystemdTarget{base + "/systemd/user", true};
}

Result<std::string> systemd_exec_start(const StartTarget& target) {
  Result<std::string> program = quoted_word(target.program);
  if (!program) return program;
  Result<std::string> config = quoted_word(target.config);
  if (!config) return config;
  // For example, /usr/bin/q and /etc/q.toml give "/usr/bin/q" run --config "/etc/q.toml", each
  // path inside double quotes.
  return *program + " run --config " + *config;
}

std::string systemd_unit_text(const std::string& exec_start, bool user) {
  std::string text =
      "# Written by `quillon-executor install-service`; `quillon-executor uninstall-service`\n"
      "# removes it.\n"
      "[Unit]\n"
      "Description=Quillon Executor\n";
  // The ordering after network-online.target is added only to the system unit.
  if (!user) text += "Wants=network-online.target\nAfter=network-online.target\n";
  text +=
      "\n"
      "[Service]\n"
      "ExecStart=" +
      exec_start +
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# Exit code 4: the server revoked the token, and a new start would only be refused again.\n"
      "RestartPreventExitStatus=4\n"
      "KillSignal=SIGTERM\n"
      "# On a stop the worker first ends a heartbeat or claim in progress (up to about a\n"
      "# minute), then waits up to 30 s for the jobs still running.\n"
      "TimeoutStopSec=120\n"
      "NoNewPrivileges=yes\n";
  if (user) {
    text +=
        "# PrivateTmp= is left out: a user instance can only honour it where unprivileged user\n"
        "# namespaces are available, and would refuse to start the worker elsewhere.\n";
  } else {
    text += "PrivateTmp=yes\n";
  }
  text +=
      "# No stronger confinement on purpose (ProtectSystem=, ProtectHome=, PrivateDevices=,\n"
      "# SystemCallFilter=, MemoryDenyWriteExecute= and the like): the actions listed in\n"
      "# [actions] run this machine's own programs with its files and devices (printers,\n"
      "# displays, serial ports), and calculations run in a child process that installs its own\n"
      "# system-call filter and memory limit.\n"
      "\n"
      "[Install]\n";
  // A user unit starts with the user's session, a system unit at boot.
  text += user ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return text;
}

Status install_systemd_service(const Options& options, const SystemdTarget& target,
                               const TextSink& out) {
  Result<StartTarget> start = locate_start_target(options);
  if (!start) return fail(start.error());
  Result<std::string> exec_start = systemd_exec_start(*start);
  if (!exec_start) return fail(exec_start.error());

  if (target.user) {
    out("Non sei root: niente servizio di sistema.\n"
        "Uso invece un servizio utente di systemd.\n");
  }
  std::string path = unit_path(target);
  Result<Written> written = write_unit(path, systemd_unit_text(*exec_start, target.user));
  if (!written) return fail(written.error());
  // An existing unit is reported and left untouched, and the command fails before any systemctl
  // step.
  if (*written == Written::kExists) {
    out("L'unità " + path +
        " esiste già.\n"
        "Se il servizio esiste già, rimuovilo con `uninstall-service`.\n");
    return fail("creazione del servizio fallita");
  }
  out("Unità scritta: " + path + "\n");

  // From here on the unit exists: a refusal is reported, and nothing is undone.
  Result<ToolRun> reload = run_and_show(systemctl(target, {"daemon-reload"}), out);
  if (!reload) return fail(reload.error());
  // A nonzero exit fails the command, so enable is never tried after a failed reload.
  if (reload->exit_code != 0) return fail("ricaricamento delle unità di systemd fallito");
  Result<ToolRun> enable = run_and_show(systemctl(target, {"enable", "--now", kServiceName}), out);
  if (!enable) return fail(enable.error());
  if (enable->exit_code != 0) return fail("attivazione del servizio fallita");

  std::string name = kServiceName;
  if (!target.user) {
    out("\nServizio `" + name + "` creato e avviato (avvio automatico).\n" +
        "Stato:  systemctl status " + name + "\n" + "Registro:  journalctl -u " + name + "\n");
  } else {
    out("\nServizio utente `" + name + "` creato e avviato.\n" +
        "Stato:  systemctl --user status " + name + "\n" + "Registro:  journalctl --user -u " +
        name + "\n" + "Parte quando l'utente accede; per farlo partire all'avvio del sistema:\n" +
        "  loginctl enable-linger\n" +
        "Per un servizio di sistema, riesegui questo comando come root.\n");
  }
  return {};
}

Status uninstall_systemd_service(const SystemdTarget& target, const TextSink& out) {
  Result<ToolRun> disable =
      run_and_show(systemctl(target, {"disable", "--now", kServiceName}), out);
  // Only a systemctl that cannot be run stops the removal; a nonzero exit, for example for an
  // unknown unit, still lets the file be removed.
  if (!disable) return fail(disable.error());

  std::string path = unit_path(target);
  std::error_code ec;
  // remove gives false without an error when the file is missing, which is reported as nothing to
  // remove.
  bool removed = std::filesystem::remove(path_from_utf8(path), ec);
  if (ec) return fail("impossibile rimuovere " + path + ": " + ec.message());
  out(removed ? "Unità rimossa: " + path + "\n" : "Nessuna unità da rimuovere: " + path + "\n");

  // The exit code of this reload is shown but not checked.
  Result<ToolRun> reload = run_and_show(systemctl(target, {"daemon-reload"}), out);
  if (!reload) return fail(reload.error());
  out("Rimozione conclusa. Il file di configurazione non è stato toccato.\n");
  return {};
}

}  // namespace quillon
