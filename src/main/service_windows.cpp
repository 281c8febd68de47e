/*
 * Builds the fixed Windows tool commands and runs them in order. Installing first resolves the
 * start command, then picks a service or a scheduled task from one elevation check. Uninstalling
 * stops and deletes the service only when elevated, then deletes the task in either case. A tool
 * that cannot be started aborts the sequence, but exit codes decide failure only for the two
 * creation steps.
 */
#include "main/service_windows.h"

namespace quillon {

ToolCommand elevation_test() {
  return {"net", {"session"}};
}

ToolCommand service_creation(const std::string& start) {
  // "binPath= " and the start command travel as a single argument, while "start=" and
  // "DisplayName=" are each followed by their value as a separate argument.
  return {"sc.exe",
          {"create", kServiceName, "binPath= " + start, "start=", "auto",
           "DisplayName=", kServiceDisplayName}};
}

ToolCommand service_start() {
  return {"sc.exe", {"start", kServiceName}};
}
ToolCommand service_stop() {
  return {"sc.exe", {"stop", kServiceName}};
}
ToolCommand service_deletion() {
  return {"sc.exe", {"delete", kServiceName}};
}

ToolCommand task_creation(const std::string& start) {
  // /sc onstart runs the task at system start, /rl limited runs it without elevated rights, and /f
  // replaces an existing task of the same name.
  return {"schtasks",
          {"/create", "/tn", kServiceName, "/tr", start, "/sc", "onstart", "/rl", "limited", "/f"}};
}

ToolCommand task_deletion() {
  return {"schtasks", {"/delete", "/tn", kServiceName, "/f"}};
}

bool is_elevated() {
  // A "net" that cannot be started also counts as not elevated, so the install falls back to the
  // scheduled task.
  Result<ToolRun> run = run_tool(elevation_test());
  return run && run->exit_code == 0;
}

namespace {

Status install_as_service(const std::string& start, const TextSink& out) {
  Result<ToolRun> created = run_tool(service_creation(start));
  if (!created) return fail(created.error());
  // sc.exe's output is shown only when creation fails; a successful create prints just the
  // confirmation line below.
  if (created->exit_code != 0) {
    print_tool_run(out, "sc.exe create", *created);
    out("Se il servizio esiste già, rimuovilo con `uninstall-service`.\n");
    return fail("creazione del servizio fallita");
  }
  out("\nServizio `" + std::string(kServiceName) + "` creato (avvio automatico).\n");

  // From here on the service exists: a refused start is reported, not undone.
  Result<ToolRun> started = run_tool(service_start());
  if (!started) return fail(started.error());
  // The start's exit code is printed but never checked, so the install reports success even if the
  // service refused to start.
  print_tool_run(out, "sc.exe start", *started);
  out("Nota: sc.exe crea un servizio Windows vero e proprio; se il\n"
      "processo non risponde al gestore servizi, usa l'alternativa\n"
      "con attività pianificata (esegui questo comando NON elevato).\n");
  return {};
}

Status install_as_task(const std::string& start, const TextSink& out) {
  out("Prompt NON elevato: niente servizio Windows.\n"
      "Uso invece un'attività pianificata all'avvio del sistema.\n");
  Result<ToolRun> created = run_tool(task_creation(start));
  if (!created) return fail(created.error());
  // The output is printed before the exit code is judged, so the user sees schtasks' own reason on
  // failure.
  print_tool_run(out, "schtasks /create", *created);
  if (created->exit_code != 0) return fail("creazione dell'attività pianificata fallita");
  std::string name = kServiceName;
  out("Creata l'attività pianificata `" + name + "` (avvio del sistema).\n" +
      "Avviala subito con:  schtasks /run /tn " + name + "\n" +
      "Per un servizio Windows vero, riesegui questo comando da un\n" +
      "prompt come amministratore.\n");
  return {};
}

// Runs one removal step; its exit code is only shown.
Status run_and_show(const ToolCommand& call, std::string_view label, const TextSink& out) {
  Result<ToolRun> run = run_tool(call);
  if (!run) return fail(run.error());
  print_tool_run(out, label, *run);
  return {};
}

}  // namespace

Status install_windows_service(const Options& options, const TextSink& out) {
  Result<StartTarget> target = locate_start_target(options);
  if (!target) return fail(target.error());
  std::string start = start_command_line(*target);
  if (is_elevated()) return install_as_service(start, out);
  return install_as_task(start, out);
}

Status uninstall_windows_service(const TextSink& out) {
  // The exit codes of stop and delete are only shown, so a service that is not running or does not
  // exist still lets the sequence go on to the task removal.
  if (is_elevated()) {
    if (Status s = run_and_show(service_stop(), "sc.exe stop", out); !s) return s;
    if (Status s = run_and_show(service_deletion(), "sc.exe delete", out); !s) return s;
  }
  // Runs whether or not the command is elevated, so an elevated uninstall also removes a task left
  // by an earlier non-elevated install.
  if (Status s = run_and_show(task_deletion(), "schtasks /delete", out); !s) return s;
  out("Rimozione conclusa. Il file di configurazione non è stato toccato.\n");
  return {};
}

}  // namespace quillon
