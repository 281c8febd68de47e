// An idle worker: `quillon-executor run` paired with the demo server, which hands out no
// jobs (poll interval 5 s, heartbeat every 30 s), watched for one minute after a few seconds
// of start-up. Figures: peak resident set (target: at most 8 MB) and CPU seconds used in the
// idle minute (target: at most 0.05 s), both read from /proc. For scale, the CPU of the start
// (configuration, first heartbeat and claim) is shown apart. The peer is the floor that the
// HTTP library sets on its own: a bare program that makes one POST with libcurl and then idles
// (this benchmark's own program in a second mode).
//   idle_bench [seconds]    the watched span, 60 unless given
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// User plus system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A "kB" line of /proc/<pid>/status, in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

const char* verdict(bool ok) {
  return ok ? "ok" : "OVER";
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The peer: one POST with libcurl, as the worker makes them, then idle until killed.
int floor_mode(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--floor") return floor_mode(argv[2]);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto dir = std::filesystem::temp_directory_path() / ("quillon-idle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ready = (dir / "ready").string(), config = (dir / "executor.toml").string();
  std::string server_log = (dir / "server.log").string(),
              worker_log = (dir / "worker.log").string();

  pid_t server =
      spawn({QUILLON_DEMO_SERVER, "--no-jobs", "--poll-s", "5", "--ready-file", ready}, server_log);
  for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(100ms);
  std::string url, code;
  std::ifstream(ready) >> url >> code;
  if (server < 0 || url.empty()) {
    std::fprintf(stderr, "the demo server did not start\n");
    return 1;
  }
  std::ofstream(config) << "url = \"" << url << "\"\n[actions]\nping = { builtin = \"ping\" }\n";
  int paired = wait_exit(
      spawn({QUILLON_EXE, "pair", "--url", url, "--code", code, "--config", config}, worker_log));
  pid_t worker = paired == 0 ? spawn({QUILLON_EXE, "run", "--config", config}, worker_log) : -1;
  if (worker < 0) {
    std::fprintf(stderr, "pairing or start failed; see %s\n", worker_log.c_str());
    ::kill(server, SIGTERM);
    return 1;
  }

  std::this_thread::sleep_for(5s);  // start-up: configuration, first heartbeat and claim
  double start_cpu = cpu_seconds(worker);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double idle_cpu = cpu_seconds(worker) - start_cpu;
  double peak_mb = status_mb(worker, "VmHWM");
  double rss_mb = status_mb(worker, "VmRSS");

  ::kill(worker, SIGINT);
  int code_at_stop = wait_exit(worker);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t peer = spawn({self, "--floor", url + "/quillon/worker/heartbeat"}, worker_log);
  std::this_thread::sleep_for(2s);
  double floor_mb = status_mb(peer, "VmHWM");
  ::kill(peer, SIGKILL);
  wait_exit(peer);
  ::kill(server, SIGTERM);
  wait_exit(server);

  double per_minute = idle_cpu * 60.0 / seconds;
  std::printf("idle run for %d s against the demo server (heartbeat 30 s, poll 5 s)\n", seconds);
  std::printf("start-up CPU (first 5 s):        %8.3f s\n", start_cpu);
  std::printf("CPU per idle minute:             %8.3f s  (target <= 0.050 s, %.2fx) %s\n",
              per_minute, per_minute / 0.05, verdict(per_minute <= 0.05));
  std::printf("peak RSS (VmHWM):                %8.2f MB (target <= 8 MB, %.2fx) %s\n", peak_mb,
              peak_mb / 8.0, verdict(peak_mb <= 8.0));
  std::printf("RSS at the end:                  %8.2f MB\n", rss_mb);
  std::printf("peer, bare libcurl POST program: %8.2f MB peak RSS (worker/peer %.2fx)\n", floor_mb,
              peak_mb / floor_mb);
  std::printf("exit code after SIGINT:          %8d\n", code_at_stop);
  std::filesystem::remove_all(dir);
  return 0;
}
