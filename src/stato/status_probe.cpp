/*
 * Assembles the machine snapshot from platform facts. Where the facts ask for it, free disk space
 * and uptime are measured instead by running a PowerShell one-liner and reading the two numbers it
 * prints. status_probe fills the fixed members first, then takes the two measurements either from
 * PowerShell or from the facts, and adds them only when both are known.
 */
#include "stato/status_probe.h"

#include <limits>

#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "platform/machine.h"
#include "platform/os.h"

namespace quillon {

namespace {

// Writes free bytes of C: and the uptime in whole seconds, separated by one blank.
constexpr const char* kPowerShellScript =
    "$d=(Get-PSDrive C).Free; "
    "$u=[int64]((Get-Date)-(Get-CimInstance Win32_OperatingSystem).LastBootUpTime).TotalSeconds; "
    "Write-Output \"$d $u\"";

}  // namespace

ProcessOptions powershell_probe_options() {
  ProcessOptions options;
  options.program = "powershell.exe";
  // The whole script goes as one argument after -Command; -NoProfile keeps a user profile from
  // adding output.
  options.args = {"-NoProfile", "-NonInteractive", "-Command", kPowerShellScript};
  // A null standard input keeps PowerShell from waiting for input.
  options.stdin_mode = StdinMode::kNull;
  return options;
}

std::optional<DiskAndUptime> parse_probe_output(std::string_view output) {
  // Words are split after lossy UTF-8 cleaning, so "52428800 3600\r\n" gives 52428800 free bytes
  // and 3600 seconds.
  std::vector<std::string> words = split_words(utf8_lossy(output));
  if (words.size() < 2) return std::nullopt;
  std::optional<uint64_t> disk = parse_u64(words[0]);
  std::optional<uint64_t> uptime = parse_u64(words[1]);
  if (!disk || !uptime) return std::nullopt;
  return DiskAndUptime{*disk, *uptime};
}

std::optional<DiskAndUptime> powershell_probe() {
  // Standard error and the exit status are not looked at; only the output's two numbers.
  Result<Completed> done =
      run_to_end(powershell_probe_options(), std::nullopt, std::numeric_limits<size_t>::max());
  if (!done) return std::nullopt;
  return parse_probe_output(done->out.bytes);
}

Json status_probe() {
  MachineFacts facts = machine_facts();
  Json snapshot = Json::object();
  snapshot["hostname"] = host_name();
  snapshot["os"] = std::string(os_family());
  snapshot["arch"] = facts.arch;
  snapshot["executor_version"] = kVersion;
  snapshot["time"] = utc_timestamp();
  snapshot["disk"] = facts.disk;

  std::optional<DiskAndUptime> measured;
  // The PowerShell choice takes precedence; otherwise both platform values must be present, and a
  // lone known value is dropped.
  if (facts.measure_with_powershell) {
    measured = powershell_probe();
  } else if (facts.disk_free_bytes && facts.uptime_s) {
    measured = DiskAndUptime{*facts.disk_free_bytes, *facts.uptime_s};
  }
  if (measured) {
    snapshot["disk_free_bytes"] = measured->disk_free_bytes;
    snapshot["uptime_s"] = measured->uptime_s;
  }
  return snapshot;
}

}  // namespace quillon
