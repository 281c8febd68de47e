/*
 * Reads the caller's request into launch settings and turns the child's two captured streams into
 * the calculation record. Standard error carries the child's single JSON reply; standard output is
 * what reached it directly, and it is appended after the text the capturing print collected.
 */
#include "calcolo/record.h"

#include "calcolo/sandbox.h"
#include "common/text.h"

namespace quillon {

namespace {

std::optional<uint64_t> non_negative_integer(const Json* value) {
  return value ? as_uint64(*value) : std::nullopt;
}

// A stream as text: invalid UTF-8 counts as empty. A stream cut at the cap may end inside a
// character; that partial character is dropped before judging.
std::string stream_text(const Captured& stream) {
  std::string_view bytes = stream.bytes;
  // An untruncated stream gets one try; a cut one is tried with 0 to 3 trailing bytes dropped,
  // since a UTF-8 character is at most four bytes.
  for (size_t dropped = 0; dropped < 4 && dropped <= bytes.size(); ++dropped) {
    std::string_view kept = bytes.substr(0, bytes.size() - dropped);
    if (is_valid_utf8(kept)) return std::string(kept);
    if (!stream.truncated) break;
  }
  return "";
}

}  // namespace

std::string cut_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // end backs up over continuation bytes, so the cut falls just before a character's lead byte;
  // the marker is added past the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "…[troncato]";
  return out;
}

std::optional<SandboxLaunch> read_calculation_request(const Json& request) {
  std::string codice = string_member(request, "codice").value_or("");
  if (trim(codice).empty()) return std::nullopt;
  SandboxLaunch launch;
  uint64_t seconds = non_negative_integer(member(request, "secondi")).value_or(15);
  // Defaults to 15 seconds and is clamped to 1..120: 0 becomes 1 and 300 becomes 120.
  launch.seconds = seconds == 0 ? 1 : seconds > 120 ? 120 : static_cast<int64_t>(seconds);
  const Json* memory = member(request, "memoria_mb");
  const Json* dati = member(request, "dati");
  launch.sandbox_request = {
      {"codice", std::move(codice)},
      {"dati", dati ? *dati : Json(nullptr)},
      {"memoria_mb", non_negative_integer(memory) ? *memory : Json(kDefaultMemoryMb)},
  };
  return launch;
}

Json record_from_child(const Captured& out, const Captured& err, double seconds) {
  std::string output = cut_text(stream_text(out), kOutputLimit);
  std::string reply_text = stream_text(err);
  std::string_view reply = trim(reply_text);

  Json record;
  // A reply cut at the cap is not parsed at all and is reported as a crash, quoting its first
  // kCrashTextLimit bytes.
  Result<Json> parsed = err.truncated ? Result<Json>(fail("troppo lungo")) : parse_json(reply);
  if (!parsed) {
    record = {{"errore", reply.empty()
                             ? "il calcolo è terminato senza dire come è andata"
                             : "il calcolo è terminato male: " + cut_text(reply, kCrashTextLimit)}};
  } else if (parsed->is_object()) {
    record = std::move(*parsed);
  } else {
    // A reply that is JSON but not an object is returned as it is, without output or secondi.
    return std::move(*parsed);
  }
  std::string printed;
  if (auto it = record.find("stampato"); it != record.end()) {
    if (it->is_string()) printed = it->get<std::string>();
    record.erase(it);
  }
  record["output"] = printed + output;
  record["secondi"] = seconds;
  return record;
}

}  // namespace quillon
