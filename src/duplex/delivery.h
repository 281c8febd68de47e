// Piecewise delivery of a spoken answer: the opener word before the first model call, then the
// final answer piece by piece, each piece spoken and handed to the server through
// "consegna-parziale" as soon as it is ready. The server may answer that the job is overtaken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "duplex/duplex_settings.h"
#include "duplex/piper.h"
#include "rpc/job_identity.h"
#include "rpc/rpc_client.h"

namespace quillon {

// What became of one delivered piece.
struct Delivery {
  enum class Kind { kDelivered, kOvertaken, kError };
  Kind kind = Kind::kDelivered;
  std::string error;  // only for kError
};

// Calls "consegna-parziale" with the five identity members, `text` and, when there is audio,
// `audio_b64`.
Delivery deliver_piece(const RpcClient& client, const JobIdentity& job, std::string_view text,
                       const std::optional<std::string>& audio_b64);

enum class OpenerOutcome { kGoOn, kOvertaken };

// Speaks one opener (the job's or the default ones, picked by the sub-second part of the system
// clock) and delivers it; a refused opener is logged and counts as go on. Does nothing unless
// `audio` is set.
OpenerOutcome deliver_opener(const PiperSettings& piper, const RpcClient& client,
                             const JobIdentity& job, const DuplexSettings& settings);

// Delivers the answer piece by piece, each spoken when `audio` is set. Gives the flag
// `gia_consegnato`: true after the last piece, or when the job was overtaken on the way; false
// for a blank answer, a first piece that the server did not take, or `pezzi` off.
bool deliver_pieces(const PiperSettings& piper, const RpcClient& client, const JobIdentity& job,
                    const DuplexSettings& settings, std::string_view answer);

}  // namespace quillon
