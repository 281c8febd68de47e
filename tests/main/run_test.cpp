/*
 * Tests the run loop in-process, and the `run` command as a real program. Harness builds a paired
 * Config, an RpcClient and a RunLoop and runs the loop on an async thread against a FakeServer.
 * Its RunLoopSettings shrink one second to a few milliseconds and install JobGate in place of the
 * job runner, so each test decides when jobs finish. A shared atomic flag, set by the test, asks
 * the loop to stop. The tests compare the timestamps of recorded calls and captured log lines to
 * check call order, poll intervals, back-off growth, batch sizing, the stop wait and token
 * revocation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <set>

#include "main/run_loop.h"
#include "main/system_info.h"
#include "platform/host_name.h"
#include "platform/os.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "worker_program.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::LogCapture;
using testing::raw_reply;
using testing::RecordedCall;
using testing::result_error;
using testing::rpc_result;

// Every request from this config carries worker_id 7 and token "tok". The single builtin action is
// "ping".
std::shared_ptr<const Config> paired_config(const std::string& url, uint64_t concurrency) {
  Config config;
  config.url = url;
  config.name = "cassa";
  config.worker_id = 7;
  config.token = "tok";
  config.concurrency = concurrency;
  config.actions["ping"] = BuiltinAction{"ping"};
  return std::make_shared<const Config>(config);
}

// Wraps the ids as a claim result with one "ping" job each. jobs({}) gives the empty list that
// Harness uses as the default claim reply.
Json jobs(std::initializer_list<int64_t> ids) {
  Json list = Json::array();
  for (int64_t id : ids) list.push_back({{"action", "ping"}, {"job_id", id}});
  return {{"jobs", list}};
}

// Stands in for run_job: records each job and holds it until the test lets it go. Shared
// with the job threads, which may outlive the test body by a moment.
class JobGate : public std::enable_shared_from_this<JobGate> {
 public:
  // The lambda holds a shared_ptr to the gate, so a job thread still blocked here keeps the gate
  // alive after Harness is gone. Each job records its id and wakes wait_started. It then blocks on
  // the same condition variable until its id is released or release_all is called. Because one
  // variable serves both directions, every change uses notify_all.
  JobRunner runner() {
    return [self = shared_from_this()](std::shared_ptr<const Config>,
                                       std::shared_ptr<const RpcClient>, Job job) {
      std::unique_lock<std::mutex> lock(self->mu_);
      self->started_.push_back(job.job_id);
      self->cv_.notify_all();
      self->cv_.wait(lock, [&] { return self->all_ || self->released_.count(job.job_id); });
    };
  }
  bool wait_started(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The 10 s bound returns false instead of hanging, so the calling ASSERT fails cleanly.
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  std::vector<int64_t> started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  void release(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    all_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> started_;
  std::set<int64_t> released_;
  // Once set, this releases every current and future job. It is never reset.
  bool all_ = false;
};

// One loop on a thread of its own, against a fake server, with shortened seconds.
struct Harness {
  // Members are initialized in declaration order, not in the order of this list. `server` is
  // declared before `config`, so server.url() is valid, and `gate` is declared before `settings`,
  // so gate->runner() has an object to share.
  explicit Harness(uint64_t concurrency, std::chrono::milliseconds second = 20ms,
                   std::chrono::milliseconds tick = 2ms)
      : config(paired_config(server.url(), concurrency)),
        client(std::make_shared<const RpcClient>(config->url)),
        gate(std::make_shared<JobGate>()),
        settings{second, tick, gate->runner()} {
    // The default claim returns no jobs, so the loop keeps polling until a test scripts jobs.
    server.set_default("claim", rpc_result(jobs({})));
  }
  // The stop flag ends the loop, and releasing all jobs shortens its wait for jobs. Waiting on the
  // future then ensures the loop thread has finished before the members it uses are destroyed.
  ~Harness() {
    stop->store(true);
    gate->release_all();
    if (end.valid()) end.wait();
  }
  void start() {
    loop = std::make_unique<RunLoop>(config, client, stop, settings);
    // The task captures `this`, so the Harness must not move while the loop runs.
    end = std::async(std::launch::async, [this] { return loop->run(); });
  }
  LoopEnd finish() {
    EXPECT_EQ(end.wait_for(20s), std::future_status::ready);
    return end.get();
  }
  // Uses the timestamps FakeServer records for each call.
  std::chrono::milliseconds gap(const RecordedCall& a, const RecordedCall& b) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
  }

  LogCapture log;
  FakeServer server;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const RpcClient> client;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<JobGate> gate;
  RunLoopSettings settings;
  std::unique_ptr<RunLoop> loop;
  std::future<LoopEnd> end;
};

std::vector<std::string> matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(SystemInfo, DescribesThisMachine) {
  Config config;
  config.concurrency = 3;
  config.kinds = {"ai.agentic"};
  config.actions["zeta"] = CommandAction{"true", {}, std::nullopt, std::nullopt};
  config.actions["alfa"] = BuiltinAction{"ping"};
  // Actions are listed sorted by name even though "zeta" is inserted first. The second argument to
  // system_info becomes "carico".
  Json expected = {{"actions", {"alfa", "zeta"}},
                   {"capacita", {"fuori"}},
                   {"carico", 2},
                   {"concurrency", 3},
                   {"hostname", host_name()},
                   {"kinds", {"ai.agentic"}},
                   {"sistema", std::string(os_family())},
                   {"version", "0.1.0"}};
  // Comparing compact dumps makes both the keys and the values match exactly.
  EXPECT_EQ(dump_compact(system_info(config, 2)), dump_compact(expected));
}

TEST(RunLoop, FirstHeartbeatAndClaimInOneIterationThenStop) {
  // With the real 1000 ms second and 200 ms tick, heartbeat and claim arrive less than a tick
  // apart, so both happen in the first iteration.
  Harness h(2, 1000ms, 200ms);  // the real intervals
  h.start();
  ASSERT_TRUE(h.server.wait_for_calls("claim", 1));
  h.stop->store(true);
  EXPECT_EQ(h.finish(), LoopEnd::kStopped);

  auto calls = h.server.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "heartbeat");
  EXPECT_EQ(calls[1].method, "claim");
  EXPECT_LT(h.gap(calls[0], calls[1]), 150ms);  // not a whole 200 ms tick apart

  Json info = system_info(*h.config, 0);
  // The heartbeat carries info, the token and the worker id. Its load is 0 because nothing runs
  // yet.
  EXPECT_EQ(calls[0].params, Json({{"info", info}, {"token", "tok"}, {"worker_id", 7}}));
  Json claim = calls[1].params;
  std::string lock = claim["lock_uuid"];
  // lock_uuid must be a lowercase version-4 UUID. It is removed before comparing the rest, where
  // batch equals the full concurrency of 2.
  EXPECT_TRUE(std::regex_match(
      lock, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  claim.erase("lock_uuid");
  EXPECT_EQ(claim, Json({{"batch", 2}, {"info", info}, {"token", "tok"}, {"worker_id", 7}}));
  // A stop with nothing running logs only the request line and the final line, with no
  // abandonment.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "arresto richiesto: attendo i lavori in corso...", "arrestato."}));
}

TEST(RunLoop, PollIntervalFromHeartbeat) {
  struct Case {
    const char* name;
    Json poll_s;
    int64_t seconds;
  };
  // Only a positive integer poll_s is accepted. Absent, zero, negative, fractional or string
  // values keep the default of 5 seconds. For example, "twelve" gives 12 × 40 ms = 480 ms, and a
  // gap between 470 and 600 ms passes.
  const Case cases[] = {
      {"absent", nullptr, 5}, {"zero", 0, 5},     {"negative", -3, 5}, {"float", 1.5, 5},
      {"string", "2", 5},     {"twelve", 12, 12}, {"one", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(1, 40ms);
    Json reply = Json::object();
    if (!c.poll_s.is_null()) reply["poll_s"] = c.poll_s;
    h.server.set_default("heartbeat", rpc_result(reply));
    h.start();
    ASSERT_TRUE(h.server.wait_for_calls("claim", 3));
    auto claims = h.server.calls("claim");
    for (size_t i = 1; i < 3; ++i) {
      auto gap = h.gap(claims[i - 1], claims[i]);
      EXPECT_GE(gap, c.seconds * 40ms - 10ms);
      EXPECT_LT(gap, c.seconds * 40ms + 120ms);
      // Each claim carries a fresh lock_uuid.
      EXPECT_NE(claims[i - 1].params["lock_uuid"], claims[i].params["lock_uuid"]);
    }
  }
}

TEST(RunLoop, HugePollIntervalIsCapped) {
  Harness h(1, 20ms);
  // poll_s at int64 max must not produce a short or wrapped wait. Over 300 ms, about 15 scaled
  // seconds, only the first claim happens, and the stop is still honoured.
  h.server.set_default("heartbeat", rpc_result({{"poll_s", std::numeric_limits<int64_t>::max()}}));
  h.start();
  ASSERT_TRUE(h.server.wait_for_calls("claim", 1));
  std::this_thread::sleep_for(300ms);
  h.stop->store(true);
  EXPECT_EQ(h.finish(), LoopEnd::kStopped);
  EXPECT_EQ(h.server.calls("claim").size(), 1u);
}

// With concurrency 2 and both jobs held, the load is 2 and no further claim is sent. Releasing one
// job makes the next claim ask for batch 1 with load 1.
TEST(RunLoop, ClaimsOnlyFreeCapacity) {
  Harness h(2);
  h.server.script("claim", rpc_result(jobs({1, 2})));
  h.start();
  ASSERT_TRUE(h.gate->wait_started(2));
  // Several poll intervals and a heartbeat pass with both jobs running: no claim.
  ASSERT_TRUE(h.server.wait_for_calls("heartbeat", 2));
  EXPECT_EQ(h.server.calls("heartbeat")[1].params["info"]["carico"], 2);
  EXPECT_EQ(h.server.calls("claim").size(), 1u);

  h.gate->release(1);
  ASSERT_TRUE(h.server.wait_for_calls("claim", 2));
  Json second = h.server.calls("claim")[1].params;
  EXPECT_EQ(second["batch"], 1);
  EXPECT_EQ(second["info"]["carico"], 1);
}

TEST(RunLoop, StartsEveryJobOfAClaimEvenBeyondBatch) {
  Harness h(1);
  // Batch is 1, yet every valid entry of the reply starts. Entries with a non-integer job_id or no
  // action are skipped, which leaves ids 1, 2 and 3.
  h.server.script("claim", rpc_result({{"jobs",
                                        {{{"action", "ping"}, {"job_id", 1}},
                                         {{"action", "ping"}, {"job_id", 7.0}},  // skipped
                                         {{"action", "ping"}, {"job_id", 2}},
                                         {{"job_id", 4}},  // skipped
                                         {{"action", "ping"}, {"job_id", 3}}}}}));
  h.start();
  ASSERT_TRUE(h.gate->wait_started(3));
  ASSERT_TRUE(h.server.wait_for_calls("heartbeat", 2));
  EXPECT_EQ(h.server.calls("heartbeat")[1].params["info"]["carico"], 3);
  auto started = h.gate->started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(h.loop->in_flight(), 3u);
  h.gate->release_all();
  ASSERT_TRUE(h.server.wait_for_calls("claim", 2));
  // in_flight drops to 0 once the released jobs end. It is checked after the next claim shows the
  // loop has moved on.
  EXPECT_EQ(h.loop->in_flight(), 0u);
}

TEST(RunLoop, FailedClaimRetriesAfterPollAndOneSecond) {
  // Here one second is 50 ms. After a failed claim, the next one waits the 5-second poll plus a
  // 1-second back-off, at least about 300 ms. The claim after a success returns to the plain poll
  // interval.
  Harness h(1, 50ms, 2ms);
  h.server.script("claim", raw_reply(502, "giù"));
  h.start();
  ASSERT_TRUE(h.server.wait_for_calls("claim", 3));
  h.stop->store(true);
  h.finish();
  auto claims = h.server.calls("claim");
  EXPECT_GE(h.gap(claims[0], claims[1]), 6 * 50ms - 10ms);  // poll 5 + back-off 1
  EXPECT_LT(h.gap(claims[1], claims[2]), 6 * 50ms - 10ms);  // back to the poll interval
  auto lines = h.log.lines();
  EXPECT_EQ(matching(lines, "presa lavori fallita: "),
            std::vector<std::string>{"presa lavori fallita: errore di rete: HTTP 502: giù"});
  EXPECT_EQ(matching(lines, "nuovo tentativo fra "),
            std::vector<std::string>{"nuovo tentativo fra 1 s"});
}

TEST(RunLoop, FailedHeartbeatsDoubleTheBackOffUpToSixty) {
  Harness h(0, 10ms, 1ms);  // concurrency 0: never claims, but the retries are announced
  // Eight scripted 503 failures come first, and the default reply then succeeds on the ninth
  // heartbeat.
  for (int i = 0; i < 8; ++i) h.server.script("heartbeat", result_error("giù", 503));
  h.start();
  ASSERT_TRUE(h.server.wait_for_calls("heartbeat", 9, 20s));
  // Lines logged up to the first successful heartbeat are scanned for back-offs. Later lines must
  // hold no further retry.
  auto after_success = h.log.lines().size();
  // The 60-second cap is 600 ms at 10 ms per second, so 700 ms exceeds any pending back-off.
  std::this_thread::sleep_for(700ms);  // longer than the largest back-off
  h.stop->store(true);
  h.finish();

  auto lines = h.log.lines();
  EXPECT_EQ(matching(lines, "battito fallito: ").size(), 8u);
  EXPECT_EQ(matching(lines, "battito fallito: ")[0], "battito fallito: errore remoto (503): giù");
  std::vector<int> backoffs;
  for (size_t i = 0; i < after_success; ++i) {
    if (lines[i].rfind("nuovo tentativo fra ", 0) != 0) continue;
    // Offset 20 skips the "nuovo tentativo fra " prefix and leaves the number of seconds.
    int s = std::stoi(lines[i].substr(20));
    // Repeated values are collapsed. The eight failures give 1, 2, 4, 8, 16, 32, then 64 capped to
    // 60, and 60 again.
    if (backoffs.empty() || backoffs.back() != s) backoffs.push_back(s);
  }
  EXPECT_EQ(backoffs, (std::vector<int>{1, 2, 4, 8, 16, 32, 60}));
  EXPECT_TRUE(matching({lines.begin() + after_success, lines.end()}, "nuovo tentativo").empty());
  EXPECT_EQ(h.server.calls("claim").size(), 0u);
}

TEST(RunLoop, StopWaitsForJobsAtMostThirtySeconds) {
  for (bool job_ends : {true, false}) {
    SCOPED_TRACE(job_ends ? "job ends during the wait" : "job abandoned");
    // At 10 ms per second, the 30-second stop wait lasts 300 ms.
    Harness h(1, 10ms);
    h.server.script("claim", rpc_result(jobs({5})));
    h.start();
    ASSERT_TRUE(h.gate->wait_started(1));
    auto asked = std::chrono::steady_clock::now();
    h.stop->store(true);
    if (job_ends) {
      std::this_thread::sleep_for(50ms);
      h.gate->release_all();
    }
    EXPECT_EQ(h.finish(), LoopEnd::kStopped);
    auto waited = std::chrono::steady_clock::now() - asked;
    std::vector<std::string> expected{"arresto richiesto: attendo i lavori in corso..."};
    // A job released after 50 ms lets the loop end well under 250 ms with no abandonment line. A
    // job never released is abandoned after at least 300 ms, and the line counts 1 job.
    if (job_ends) {
      EXPECT_LT(waited, 250ms);
    } else {
      EXPECT_GE(waited, 300ms);
      expected.push_back("1 lavori ancora in corso dopo 30 s: abbandonati.");
    }
    expected.push_back("arrestato.");
    EXPECT_EQ(h.log.lines(), expected);
  }
}

TEST(RunLoop, RefusedTokenWaitsForJobsThenEnds) {
  struct Case {
    const char* method;
    const char* line;
  };
  const Case cases[] = {
      {"claim", "presa lavori rifiutata: token revocato (401): revocato"},
      {"heartbeat", "battito rifiutato: non autorizzato (401): revocato"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Concurrency 3 with two held jobs leaves a free slot, so claims keep being sent while the
    // jobs run. The first heartbeat is scripted to succeed, and the default reply for the tested
    // method becomes a 401.
    Harness h(3, 20ms);
    h.server.script("claim", rpc_result(jobs({1, 2})));
    h.server.script("heartbeat", rpc_result(Json::object()));
    h.server.set_default(c.method, result_error("revocato", 401));
    h.start();
    ASSERT_TRUE(h.gate->wait_started(2));
    ASSERT_TRUE(h.server.wait_for_calls(c.method, 2));
    std::this_thread::sleep_for(100ms);
    // A hundred milliseconds after the second refusal, the loop has still not ended because the
    // two jobs are held.
    EXPECT_EQ(h.end.wait_for(0ms), std::future_status::timeout);  // still waiting for jobs
    h.gate->release_all();
    // Revocation ends the loop as kRevoked, and logs none of the stop lines. A refused claim reads
    // "token revocato" while a refused heartbeat reads "non autorizzato".
    EXPECT_EQ(h.finish(), LoopEnd::kRevoked);
    auto lines = h.log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_TRUE(matching(lines, "arresto").empty());
  }
}

// The real program: start checks, the start-up line and the revoked-token exit.

std::string config_file(const std::string& url, int64_t worker_id, const std::string& token,
                        const std::string& actions) {
  // Writes only the url, worker_id, token and actions. Name, concurrency and kinds take their
  // defaults.
  std::string dir = testing::make_temp_dir();
  std::string path = dir + "/executor.toml";
  testing::write_text(path, "url = \"" + url + "\"\nworker_id = " + std::to_string(worker_id) +
                                "\ntoken = \"" + token + "\"\n[actions]\n" + actions);
  return path;
}

TEST(RunCommand, RefusesToStartUnpaired) {
  FakeServer server;
  // A worker_id of 0 or below, or an empty token, counts as unpaired. The program exits 1 before
  // any request.
  for (auto [id, token] : {std::pair<int64_t, const char*>{0, "tok"}, {7, ""}, {-5, "tok"}}) {
    auto run = testing::run_worker({"run", "--config", config_file(server.url(), id, token, "")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Errore: non accoppiato: esegui prima `quillon-executor pair`\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(server.calls().empty());
}

TEST(RunCommand, RevokedTokenOnClaimExitsFour) {
  FakeServer server;
  server.set_default("claim", result_error("revocato", 401));
  // The trailing slash on the url appears unchanged in the start-up line below.
  auto run = testing::run_worker({"run", "--config", config_file(server.url() + "/", 7, "t", "")});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.err, "Token revocato dal server: l'esecutore termina.\n");
  // The log holds the warning about empty [actions], then a start line with the defaults
  // (concurrency 1, kind device.command), then the refusal. The process then exits with code 4.
  EXPECT_EQ(testing::log_messages(run.out),
            (std::vector<std::string>{
                "ATTENZIONE: nessuna azione dichiarata in [actions]: non verrà eseguito nulla.",
                "avvio: " + host_name() + " → " + server.url() +
                    "/ (worker 7, concorrenza 1, tipi: device.command, azioni: )",
                "presa lavori rifiutata: token revocato (401): revocato"}));
}

}  // namespace
}  // namespace quillon
