// A device action whose program writes 100 MB to standard output, beside the same program
// with its output sent to /dev/null (both through run_action, runs interleaved, medians
// compared; target: at most 1.1x). For scale it also times the program piped into
// `cat >/dev/null`: the cost of a pipe alone, whoever reads it. The growth of the resident set over
// its baseline while the action runs must stay within 2 MB: the capture keeps 200 KB and drains the
// rest.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "actions/run_action.h"
#include "bench_util.h"

namespace {

using namespace quillon;
using namespace quillon::bench;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBytes = 100ull * 1000 * 1000;
constexpr int kRounds = 7;

CommandAction shell(const std::string& script) {
  CommandAction c;
  c.cmd = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

// CPU time (user and system) of this process and its ended children, in milliseconds.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u;
    getrusage(who, &u);
    total += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

// Wall time of one run in milliseconds, and its CPU time in `cpu`; -1 when the action failed.
double timed(const ActionTable& table, const char* name, double* cpu = nullptr) {
  auto start = Clock::now();
  double cpu_start = cpu_ms();
  Result<Json> r = run_action(table, name, Json::object());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (cpu) *cpu = cpu_ms() - cpu_start;
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name, r.error().c_str());
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  std::string count = std::to_string(kBytes);
  ActionTable table = {
      {"pipe", shell("exec head -c " + count + " /dev/zero")},
      {"null", shell("exec head -c " + count + " /dev/zero >/dev/null")},
      {"cat", shell("head -c " + count + " /dev/zero | cat >/dev/null")},
  };

  // Warm both up once (page cache, first thread stacks), then measure the peak.
  if (timed(table, "pipe") < 0 || timed(table, "null") < 0) return 1;
  uint64_t baseline = status_bytes("VmRSS");
  reset_peak_rss();
  Result<Json> captured = run_action(table, "pipe", Json::object());
  uint64_t peak = status_bytes("VmHWM");
  if (!captured) return 1;
  double growth_mb = (peak > baseline ? peak - baseline : 0) / 1e6;

  std::vector<double> pipe_ms, null_ms, cat_ms, pipe_cpu, null_cpu;
  for (int i = 0; i < kRounds; ++i) {
    double cpu;
    pipe_ms.push_back(timed(table, "pipe", &cpu));
    pipe_cpu.push_back(cpu);
    null_ms.push_back(timed(table, "null", &cpu));
    null_cpu.push_back(cpu);
    cat_ms.push_back(timed(table, "cat"));
  }
  if (*std::min_element(pipe_ms.begin(), pipe_ms.end()) < 0 ||
      *std::min_element(null_ms.begin(), null_ms.end()) < 0)
    return 1;
  double pipe = median(pipe_ms), null = median(null_ms);
  double ratio = pipe / null;

  std::printf("100 MB to stdout, captured:   %8.1f ms (median of %d)\n", pipe, kRounds);
  std::printf("same program to /dev/null:    %8.1f ms (median of %d)\n", null, kRounds);
  std::printf("same program through | cat:     %8.1f ms (what any pipe costs here)\n",
              median(cat_ms));
  std::printf("CPU time, captured / null:     %8.1f / %.1f ms (medians)\n", median(pipe_cpu),
              median(null_cpu));
  std::printf("wall-time ratio:              %8.2fx (target <= 1.10x) %s\n", ratio,
              ratio <= 1.10 ? "ok" : "OVER");
  std::printf("peak RSS growth over %5.1f MB: %8.2f MB (target <= 2 MB) %s\n", baseline / 1e6,
              growth_mb, growth_mb <= 2.0 ? "ok" : "OVER");
  std::printf("captured stdout: %zu bytes\n", (*captured)["stdout"].get<std::string>().size());
  return ratio <= 1.10 && growth_mb <= 2.0 ? 0 : 1;
}
