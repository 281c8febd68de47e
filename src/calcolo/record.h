// The parent's two formats around the sandbox child: reading a calculation request into the
// sandbox request, and turning what the child wrote into the calculation record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/process.h"

namespace quillon {

// Standard output kept in the record; the child's streams are read up to kStreamCap each.
constexpr size_t kOutputLimit = 65536;
constexpr size_t kCrashTextLimit = 500;
constexpr size_t kStreamCap = 16 * 1024 * 1024;

// Text longer than `limit` bytes is cut at a character boundary to at most `limit` bytes and
// "…[troncato]" is appended. `text` is valid UTF-8.
std::string cut_text(std::string_view text, size_t limit);

struct SandboxLaunch {
  Json sandbox_request;  // codice, dati, memoria_mb: what the child reads
  int64_t seconds = 15;  // the time limit, 1 to 120
};

// Nothing when `codice` is missing or blank; members of the wrong type count as absent.
std::optional<SandboxLaunch> read_calculation_request(const Json& request);

// The record of a child that ended by itself: its reply (or the reason it has none) with
// `output` and `secondi`.
Json record_from_child(const Captured& out, const Captured& err, double seconds);

}  // namespace quillon
