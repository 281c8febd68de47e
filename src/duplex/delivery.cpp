/*
 * Sends the spoken answer of a duplex job to the server through "consegna-parziale", one text at a
 * time. deliver_opener sends a single opener, and deliver_pieces cuts the final answer with
 * split_sentences and group_pieces and sends each piece in order. Both speak through synthesize
 * when audio is on, and both reduce each call to a Delivery. An overtaken reply stops all later
 * sending; errors are logged and mostly passed over.
 */
#include "duplex/delivery.h"

#include <chrono>
#include <vector>

#include "common/log.h"
#include "duplex/pieces.h"

namespace quillon {

namespace {

std::string job_prefix(const JobIdentity& job) {
  return "lavoro " + std::to_string(job.job_id);
}

// The sub-second nanoseconds of the system clock (0 before the epoch) pick the opener.
size_t opener_index(size_t count) {
  // With the clock before the epoch the index is 0. Otherwise 123456789 nanoseconds past the
  // second, with the five default openers, gives 123456789 % 5 = 4, which is "Certo".
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // count is never zero here: deliver_opener passes the job's openers only when that list is
  // non-empty, and the five defaults otherwise.
  return static_cast<size_t>(nanos % 1'000'000'000) % count;
}

}  // namespace

Delivery deliver_piece(const RpcClient& client, const JobIdentity& job, std::string_view text,
                       const std::optional<std::string>& audio_b64) {
  // Starts from the job's identity members; text and, when present, audio_b64 are added on top of
  // them.
  Json params = job.params();
  params["text"] = std::string(text);
  if (audio_b64) params["audio_b64"] = *audio_b64;
  Result<Json, RpcError> reply = client.call("consegna-parziale", params);
  if (!reply) {
    const RpcError& error = reply.error();
    // A lost lock gets its own prefix, so the log tells it apart from other call failures.
    if (error.kind == RpcError::Kind::kLockLost) {
      return {Delivery::Kind::kError, "lock perso: " + error.message};
    }
    return {Delivery::Kind::kError, error.text()};
  }
  // superato is checked before error, so a reply carrying both counts as overtaken; only a JSON
  // true counts.
  if (bool_member(*reply, "superato") == true) return {Delivery::Kind::kOvertaken, {}};
  if (std::optional<std::string> text_error = string_member(*reply, "error")) {
    return {Delivery::Kind::kError, *text_error};
  }
  return {Delivery::Kind::kDelivered, {}};
}

OpenerOutcome deliver_opener(const PiperSettings& piper, const RpcClient& client,
                             const JobIdentity& job, const DuplexSettings& settings) {
  // With audio off no opener is sent at all, not even as text.
  if (!settings.audio) return OpenerOutcome::kGoOn;
  const std::vector<std::string>& openers =
      settings.aperture.empty() ? default_openers() : settings.aperture;
  const std::string& opener = openers[opener_index(openers.size())];
  // synthesize may give nothing; the opener is then delivered as text only.
  std::optional<std::string> audio = synthesize(piper, opener, settings.voce);
  Delivery delivery = deliver_piece(client, job, opener, audio);
  switch (delivery.kind) {
    case Delivery::Kind::kOvertaken:
      return OpenerOutcome::kOvertaken;
    case Delivery::Kind::kError:
      // A refused opener is only logged, and the job goes on as if it had been delivered.
      log_line(job_prefix(job) + ": apertura non consegnata (" + delivery.error + ")");
      break;
    case Delivery::Kind::kDelivered:
      break;
  }
  return OpenerOutcome::kGoOn;
}

bool deliver_pieces(const PiperSettings& piper, const RpcClient& client, const JobIdentity& job,
                    const DuplexSettings& settings, std::string_view answer) {
  if (!settings.pezzi) return false;
  std::vector<std::string> pieces = group_pieces(split_sentences(answer));
  if (pieces.empty()) return false;
  // Number of the last piece that was delivered or given up on; it is used only in the overtaken
  // log line.
  size_t last_handled = 0;
  for (size_t number = 1; number <= pieces.size(); ++number) {
    const std::string& piece = pieces[number - 1];
    std::optional<std::string> audio;
    if (settings.audio) audio = synthesize(piper, piece, settings.voce);
    Delivery delivery = deliver_piece(client, job, piece, audio);
    switch (delivery.kind) {
      case Delivery::Kind::kDelivered:
        last_handled = number;
        break;
      case Delivery::Kind::kError:
        log_line(job_prefix(job) + ": pezzo " + std::to_string(number) + " non consegnato (" +
                 delivery.error + ")");
        // Only a failed first piece gives false. A later failure is logged, counted as handled and
        // skipped, and the next pieces are still sent.
        if (number == 1) return false;
        last_handled = number;
        break;
      case Delivery::Kind::kOvertaken:
        log_line(job_prefix(job) + ": superato dopo " + std::to_string(last_handled) +
                 " pezzi su " + std::to_string(pieces.size()) + ", mi fermo");
        // Overtaken counts as already delivered, so true is returned without sending the remaining
        // pieces.
        return true;
    }
  }
  return true;
}

}  // namespace quillon
