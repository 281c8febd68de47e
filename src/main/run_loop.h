// RunLoop: the worker's working life once started. Every 200 ms it checks the stop flag,
// sends a heartbeat every 30 s, claims jobs whenever the poll interval has passed and there
// is free capacity, hands each job to a detached thread of its own, and backs off after a
// failed heartbeat or claim. It ends on a stop request or a revoked token, both after
// waiting a bounded time for the jobs in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "main/config.h"
#include "main/job.h"
#include "rpc/rpc_client.h"

namespace quillon {

using JobRunner =
    std::function<void(std::shared_ptr<const Config>, std::shared_ptr<const RpcClient>, Job)>;

struct RunLoopSettings {
  // The length of one second of the loop's own intervals (heartbeat 30, poll 5, back-off,
  // job wait 30) and of the server's poll_s. The defaults are the real values; tests shrink
  // them to run the same loop faster.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds tick{200};
  JobRunner run_job = quillon::run_job;
};

enum class LoopEnd { kStopped, kRevoked };

class RunLoop {
 public:
  RunLoop(std::shared_ptr<const Config> config, std::shared_ptr<const RpcClient> client,
          std::shared_ptr<const std::atomic<bool>> stop, RunLoopSettings settings = {});

  // Loops until the stop flag is set (the stop sequence: lines, wait for jobs) or the server
  // refuses the token on a heartbeat or claim (its line, wait for jobs). Jobs still running
  // then are abandoned.
  LoopEnd run();

  uint64_t in_flight() const { return in_flight_->load(); }

 private:
  using Clock = std::chrono::steady_clock;

  Clock::duration seconds(int64_t n) const { return n * settings_.second; }
  bool heartbeat();  // false: token refused
  bool claim();      // false: token refused
  void start_job(Job job);

  std::shared_ptr<const Config> config_;
  std::shared_ptr<const RpcClient> client_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<uint64_t>> in_flight_;
  RunLoopSettings settings_;

  Clock::time_point next_heartbeat_;
  Clock::time_point next_claim_;
  int64_t poll_s_ = 5;
  int64_t backoff_s_ = 0;
  bool retry_announced_ = false;  // the claim at next_claim_ is the one a back-off announced
};

// Waits until no job is in flight, for at most 30 (loop) seconds; then writes how many were
// abandoned, if any. Gives the number still running.
uint64_t wait_for_jobs(const std::atomic<uint64_t>& in_flight,
                       const RunLoopSettings& settings = {});

}  // namespace quillon
