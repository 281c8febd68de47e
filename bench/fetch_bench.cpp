// Outbound fetch against a local server:
//  1. a 5 MiB body: wall time of fetch (record included) beside `curl -s -o /dev/null` on
//     the same URL, runs interleaved, medians compared (target: at most 1.2x);
//  2. an endless body with max_byte 5 MiB: the record must say the limit was passed, the
//     bytes read from the socket must stay within max_byte + 64 KiB and the growth of the
//     resident set within twice max_byte.
// Bytes read are counted by interposing recv(): the server in this process reads only the
// small request heads, everything else is the client.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_util.h"
#include "common/log.h"
#include "fuori/fuori.h"
#include "platform/http.h"

// Passed to posix_spawnp so curl inherits this process's environment.
extern char** environ;

namespace {

// Atomic because recv runs on the server's listening thread as well as in the client while main
// reads and resets these.
std::atomic<bool> counting{false};
std::atomic<uint64_t> received{0};

}  // namespace

// Defined in the executable, this recv is found before libc's by dynamic symbol lookup, so every
// recv call in the process passes through it.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  // Looked up once on first use; RTLD_NEXT skips this definition and finds the next recv, normally
  // libc's.
  static Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  ssize_t n = real(fd, buf, len, flags);
  // Errors and end of stream (returns of -1 or 0) add nothing, and bytes are only counted while
  // the endless transfer is being measured.
  if (n > 0 && counting) received += static_cast<uint64_t>(n);
  return n;
}

namespace {

using namespace quillon;
using namespace quillon::bench;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kLimit = 5 * kMiB;

// Wall time includes starting the curl process; -1 when it cannot be spawned (PATH is searched) or
// exits nonzero or by a signal.
double run_curl(const std::string& url) {
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

}  // namespace

int main() {
  // Silences logging so its output does not enter the timings.
  set_log_sink([](const std::string&) {});

  std::string big;
  big.reserve(kLimit);
  const std::string phrase = "Il lavoro va fatto dal lavoratore, riga dopo riga. ";
  while (big.size() < kLimit) big += phrase;
  // Trimming the last repeated phrase makes the body exactly kLimit bytes, which the byte check
  // below relies on.
  big.resize(kLimit);

  httplib::Server server;
  server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain; charset=utf-8");
  });
  std::atomic<bool> stopping{false};
  server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(64 * 1024, 'e');
                                       // Ends the stream once shutdown begins or once a write
                                       // fails because the client closed the connection; each call
                                       // sends 64 KiB.
                                       return !stopping && sink.write(chunk.data(), chunk.size());
                                     });
  });
  // Binding before the listening thread starts makes the port known here.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool all_ok = true;

  // Endless body first, on a quiet heap.
  {
    FuoriRequest request;
    request.url = base + "/endless";
    request.max_byte = kLimit;
    FuoriRequest warm;  // the first transfer loads libraries and caches
    warm.url = base + "/big";
    warm.max_byte = 16;
    // With max_byte 16 this transfer only loads libraries and caches, keeping their one-time
    // memory out of the growth measured next.
    fetch(warm);
    uint64_t rss_before = status_bytes("VmRSS");
    // The baseline is read before the peak is reset, so VmHWM afterwards covers only the endless
    // fetch.
    reset_peak_rss();
    received = 0;
    counting = true;
    auto start = Clock::now();
    Json record = fetch(request);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    counting = false;
    uint64_t peak = status_bytes("VmHWM");
    // Clamped at zero, since the unsigned subtraction would wrap if the peak fell below the
    // baseline.
    uint64_t growth = peak > rss_before ? peak - rss_before : 0;
    std::string expected = "risposta troppo grande: supera il limite di " + std::to_string(kLimit) +
                           " byte (max_byte)";
    // The record must hold exactly one key, errore, with this exact text.
    bool limit_said = record.size() == 1 && record.value("errore", "") == expected;
    uint64_t read = received;
    // With kLimit 5,242,880 bytes, at most 5,308,416 bytes may be read, one 64 KiB chunk of slack.
    bool read_ok = read <= kLimit + 64 * 1024;
    // At most 10 MiB (10,485,760 bytes) of growth.
    bool rss_ok = growth <= 2 * kLimit;
    all_ok = all_ok && limit_said && read_ok && rss_ok;
    std::printf("endless body, max_byte %llu (%.0f ms)\n", static_cast<unsigned long long>(kLimit),
                ms);
    std::printf("  record says limit passed : %s  [%s]\n", limit_said ? "yes" : "no",
                verdict(limit_said));
    std::printf(
        "  bytes read from socket   : %llu = max_byte + %.1f KiB  (target <= +64 KiB) [%s]\n",
        static_cast<unsigned long long>(read),
        (static_cast<double>(read) - static_cast<double>(kLimit)) / 1024, verdict(read_ok));
    std::printf("  RSS growth               : %.2f MiB = %.2fx max_byte  (target <= 2x) [%s]\n",
                static_cast<double>(growth) / kMiB, static_cast<double>(growth) / kLimit,
                verdict(rss_ok));
  }

  // 5 MiB body, fetch and curl interleaved.
  {
    const int kRuns = 15;
    std::string url = base + "/big";
    std::vector<double> ours, theirs, transport;
    HttpRequest bare;  // the transport alone, for the breakdown
    bare.url = url;
    bare.body_limit = kLimit;
    FuoriRequest request;
    request.url = url;
    // Runs kRuns + 1 times because the first pass is dropped as warm-up, leaving 15 samples per
    // list.
    for (int i = 0; i < kRuns + 1; ++i) {
      auto start = Clock::now();
      Json record = fetch(request);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // A complete fetch of /big reports 5,242,880 bytes; anything else aborts the benchmark.
      if (record.value("byte", 0) != static_cast<int64_t>(kLimit)) {
        std::printf("fetch of /big failed: %s\n", dump_compact(record).c_str());
        return 1;
      }
      double curl_ms = run_curl(url);
      if (curl_ms < 0) {
        std::printf("curl failed on %s\n", url.c_str());
        return 1;
      }
      start = Clock::now();
      // Times the HTTP transport alone on the same URL, so the record's share of fetch's time can
      // be seen.
      bool sent = HttpClient(false).send(bare).ok();
      double bare_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!sent) return 1;
      if (i == 0) continue;  // warm-up
      transport.push_back(bare_ms);
      ours.push_back(ms);
      theirs.push_back(curl_ms);
    }
    double a = median(ours), b = median(theirs);
    // With curl at 20 ms, for example, fetch may take up to 24 ms.
    bool ok = a <= 1.2 * b;
    all_ok = all_ok && ok;
    std::printf("5 MiB body, median of %d runs each\n", kRuns);
    std::printf("  fetch (with record)      : %.1f ms\n", a);
    std::printf("  curl -s -o /dev/null     : %.1f ms\n", b);
    std::printf("  (transport alone         : %.1f ms)\n", median(transport));
    std::printf("  ratio                    : %.2fx  (target <= 1.2x) [%s]\n", a / b, verdict(ok));
  }

  // Set before stop so that any endless provider still running ends its stream and join can
  // return.
  stopping = true;
  server.stop();
  thread.join();
  return all_ok ? 0 : 1;
}
