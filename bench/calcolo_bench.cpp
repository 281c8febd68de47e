// One trial calculation, `calcolo-prova 'risultato = 6*7'` (the worker starts, starts its
// fenced child, the child prepares its interpreter and answers), side by side with:
//  (a) the plain interpreter, `python3.11 -I -S -c`, running the same preparation (the same
//      standard modules imported) and the same code: target at most 1.15x;
//  (b) the same under bubblewrap, the usual way to fence such an interpreter from outside:
//      target faster.
// Runs are interleaved and medians compared. It also reports the time and the peak resident
// set of the sandbox child alone (started directly with its request, as a running worker does
// for a calculation job) beside the plain interpreter's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "calcolo/python_texts.h"

extern char** environ;

namespace {

using namespace quillon::bench;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 21;
const char kPython[] = "/usr/bin/python3.11";
const char kBwrap[] = "/usr/bin/bwrap";

struct Run {
  double ms = 0;
  long peak_kb = 0;  // of the direct child
  bool ok = false;
};

// Starts the program with standard output and error on /dev/null and `input` (if any) on
// standard input, waits for it.
Run run(const std::vector<std::string>& argv, const std::string& input = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2];
  if (pipe(in) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run result;
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (rc == 0 && !input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  result.peak_kb = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

int main() {
  const std::string code = "risultato = 6*7\nprint(risultato)\n";
  const std::string program = std::string(quillon::kPreparationText) + "\n" + code;
  const std::vector<std::string> worker = {QUILLON_EXE, "calcolo-prova", "risultato = 6*7"};
  const std::vector<std::string> plain = {kPython, "-I", "-S", "-c", program};
  std::vector<std::string> fenced = {kBwrap,
                                     "--ro-bind",
                                     "/usr",
                                     "/usr",
                                     "--symlink",
                                     "usr/lib",
                                     "/lib",
                                     "--symlink",
                                     "usr/lib64",
                                     "/lib64",
                                     "--symlink",
                                     "usr/bin",
                                     "/bin",
                                     "--proc",
                                     "/proc",
                                     "--dev",
                                     "/dev",
                                     "--unshare-all",
                                     "--die-with-parent",
                                     "--new-session",
                                     "--clearenv"};
  fenced.insert(fenced.end(), plain.begin(), plain.end());
  const bool have_bwrap = access(kBwrap, X_OK) == 0;
  if (access(kPython, X_OK) != 0) {
    std::printf("%s is missing: install the Debian package python3.11\n", kPython);
    return 1;
  }

  // Warm the file cache once, then interleave.
  run(worker);
  run(plain);
  if (have_bwrap) run(fenced);
  std::vector<double> t_worker, t_plain, t_fenced;
  bool ok = true;
  for (int i = 0; i < kRounds; ++i) {
    Run w = run(worker), p = run(plain);
    ok = ok && w.ok && p.ok;
    t_worker.push_back(w.ms);
    t_plain.push_back(p.ms);
    if (have_bwrap) {
      Run f = run(fenced);
      ok = ok && f.ok;
      t_fenced.push_back(f.ms);
    }
  }
  if (!ok) {
    std::printf("a run failed\n");
    return 1;
  }

  // The sandbox child alone (as the running worker starts it for a calculation job): its time
  // and its peak resident set.
  std::vector<double> t_child, child_kb, plain_kb;
  const std::string request = "{\"codice\":\"risultato = 6*7\",\"dati\":null,\"memoria_mb\":256}";
  for (int i = 0; i < kRounds; ++i) {
    Run c = run({QUILLON_EXE, "--calcolo-interno"}, request);
    Run p = run(plain);
    t_child.push_back(c.ms);
    child_kb.push_back(static_cast<double>(c.peak_kb));
    plain_kb.push_back(static_cast<double>(p.peak_kb));
  }

  double mw = median(t_worker), mp = median(t_plain);
  std::printf("calcolo-prova round trip      %8.1f ms (median of %d)\n", mw, kRounds);
  std::printf("python3.11 -I -S -c           %8.1f ms   ratio %.2fx (target <= 1.15x) %s\n", mp,
              mw / mp, mw / mp <= 1.15 ? "ok" : "MISSED");
  bool status = mw / mp <= 1.15;
  if (have_bwrap) {
    double mf = median(t_fenced);
    std::printf("python3.11 under bubblewrap   %8.1f ms   ratio %.2fx (target < 1x)    %s\n", mf,
                mw / mf, mw < mf ? "ok" : "MISSED");
    status = status && mw < mf;
  } else {
    std::printf("bubblewrap missing: install the Debian package bubblewrap\n");
  }
  std::printf("sandbox child alone           %8.1f ms   ratio %.2fx to the plain interpreter\n",
              median(t_child), median(t_child) / mp);
  std::printf("peak RSS: sandbox child %.1f MiB, python3.11 -I -S -c %.1f MiB\n",
              median(child_kb) / 1024, median(plain_kb) / 1024);
  return status ? 0 : 1;
}
