/*
 * Runs the worker's polling loop on the calling thread and each claimed job on a detached thread.
 * run() keeps two deadlines, next_heartbeat_ and next_claim_, and checks them once per tick.
 * heartbeat() and claim() update the poll and back-off state that decides when the next claim
 * happens. The in-flight counter is shared by shared_ptr with every job thread, which decrements
 * it when its runner returns; the loop reads it for free capacity and for the final wait.
 */
#include "main/run_loop.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/uuid.h"
#include "main/system_info.h"

namespace quillon {

namespace {

// All three are counts of loop seconds, each scaled by settings.second.
constexpr int64_t kHeartbeatEvery = 30;
constexpr int64_t kJobWait = 30;
constexpr int64_t kMaxBackoff = 60;
// A poll interval from the server is capped at one day, far from any clock overflow.
constexpr int64_t kMaxPoll = 86400;

}  // namespace

uint64_t wait_for_jobs(const std::atomic<uint64_t>& in_flight, const RunLoopSettings& settings) {
  // With the default settings the deadline is 30 s ahead and is checked every 200 ms.
  auto deadline = std::chrono::steady_clock::now() + kJobWait * settings.second;
  while (in_flight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(settings.tick);
  }
  uint64_t left = in_flight.load();
  if (left != 0) {
    log_line(std::to_string(left) + " lavori ancora in corso dopo " + std::to_string(kJobWait) +
             " s: abbandonati.");
  }
  // A nonzero count means jobs are left running past the wait.
  return left;
}

RunLoop::RunLoop(std::shared_ptr<const Config> config, std::shared_ptr<const RpcClient> client,
                 std::shared_ptr<const std::atomic<bool>> stop, RunLoopSettings settings)
    : config_(std::move(config)),
      client_(std::move(client)),
      stop_(std::move(stop)),
      in_flight_(std::make_shared<std::atomic<uint64_t>>(0)),
      settings_(std::move(settings)) {}

LoopEnd RunLoop::run() {
  // Both deadlines start now, so the first pass sends a heartbeat and then claims at once.
  next_heartbeat_ = next_claim_ = Clock::now();
  for (;;) {
    if (stop_->load()) {
      log_line("arresto richiesto: attendo i lavori in corso...");
      wait_for_jobs(*in_flight_, settings_);
      log_line("arrestato.");
      return LoopEnd::kStopped;
    }

    if (Clock::now() >= next_heartbeat_) {
      // Only a refused token ends the loop; any other heartbeat failure just sets a back-off.
      if (!heartbeat()) {
        wait_for_jobs(*in_flight_, settings_);
        return LoopEnd::kRevoked;
      }
      next_heartbeat_ = Clock::now() + seconds(kHeartbeatEvery);
    }

    auto now = Clock::now();
    uint64_t busy = in_flight_->load();
    bool claim_due = now >= next_claim_;
    // A claim needs the due time, free capacity, and either no back-off or that this is the claim
    // a back-off announced. For example, after a failed claim backoff_s_ is 1: the next due pass
    // takes the else branch, moves next_claim_ 1 s later and sets retry_announced_, and the pass
    // after that claims.
    if (claim_due && config_->concurrency > busy && (backoff_s_ == 0 || retry_announced_)) {
      retry_announced_ = false;
      if (!claim()) {
        wait_for_jobs(*in_flight_, settings_);
        return LoopEnd::kRevoked;
      }
      // Every claim, failed or not, waits the poll interval before the next one. With poll 5 and
      // back-off 1, a failed claim is retried about 6 s later.
      next_claim_ = Clock::now() + seconds(poll_s_);
    } else if (claim_due && backoff_s_ != 0) {
      // The claim is made at the announced time (when there is capacity then), unless a
      // successful heartbeat brings the loop back to the poll interval first.
      next_claim_ = now + seconds(backoff_s_);
      retry_announced_ = true;
      log_line("nuovo tentativo fra " + std::to_string(backoff_s_) + " s");
    }

    std::this_thread::sleep_for(settings_.tick);
  }
}

bool RunLoop::heartbeat() {
  Json params = Json::object();
  params["info"] = system_info(*config_, in_flight_->load());
  params["token"] = config_->token;
  params["worker_id"] = config_->worker_id;
  auto reply = client_->call("heartbeat", params);
  if (reply.ok()) {
    // A missing poll_s or one below 1 keeps the previous interval; larger values are capped at
    // kMaxPoll.
    if (auto poll = int64_member(*reply, "poll_s"); poll && *poll >= 1) {
      poll_s_ = std::min(*poll, kMaxPoll);
    }
    // Clearing the back-off lets the next due claim go ahead without an announced wait.
    backoff_s_ = 0;
    retry_announced_ = false;
    return true;
  }
  if (reply.error().kind == RpcError::Kind::kUnauthorized) {
    log_line("battito rifiutato: " + reply.error().text());
    return false;
  }
  log_line("battito fallito: " + reply.error().text());
  // Successive failures give 1, 2, 4, 8, 16, 32, then 60, and 60 from then on.
  backoff_s_ = backoff_s_ == 0 ? 1 : std::min(backoff_s_ * 2, kMaxBackoff);
  return true;
}

bool RunLoop::claim() {
  uint64_t busy = in_flight_->load();
  std::string lock_uuid = new_uuid_v4();
  Json params = Json::object();
  // Only this thread adds to the counter, so busy can only be lower than in run(), and batch is at
  // least 1 here.
  params["batch"] = config_->concurrency > busy ? config_->concurrency - busy : 0;
  params["info"] = system_info(*config_, busy);
  params["lock_uuid"] = lock_uuid;
  params["token"] = config_->token;
  params["worker_id"] = config_->worker_id;
  auto reply = client_->call("claim", params);
  if (!reply.ok()) {
    if (reply.error().kind == RpcError::Kind::kUnauthorized) {
      log_line("presa lavori rifiutata: token revocato (401): " + reply.error().message);
      return false;
    }
    log_line("presa lavori fallita: " + reply.error().text());
    // A failed claim always resets the back-off to 1; only failed heartbeats make it grow.
    backoff_s_ = 1;
    return true;
  }
  backoff_s_ = 0;
  // A reply without a jobs array means no jobs, and elements that parse_job rejects are skipped
  // without a line.
  if (const Json* jobs = member(*reply, "jobs"); jobs && jobs->is_array()) {
    for (const Json& element : *jobs) {
      if (auto job = parse_job(element, lock_uuid)) start_job(std::move(*job));
    }
  }
  return true;
}

void RunLoop::start_job(Job job) {
  int64_t job_id = job.job_id;
  // Counted before the thread exists, so that batch, carico and the capacity test never
  // miss a job that has been handed out.
  in_flight_->fetch_add(1);
  try {
    std::thread([config = config_, client = client_, counter = in_flight_,
                 runner = settings_.run_job, job = std::move(job)]() mutable {
      runner(std::move(config), std::move(client), std::move(job));
      // The counter is held by shared_ptr, so the decrement stays valid even after the RunLoop is
      // gone.
      counter->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The count is undone when the thread cannot start, and the job gets only this console line,
    // no outcome.
    in_flight_->fetch_sub(1);
    log_line("lavoro " + std::to_string(job_id) + ": impossibile avviarlo: " + e.what());
  }
}

}  // namespace quillon
