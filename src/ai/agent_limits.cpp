/*
 * Reads the `limiti` object of `ai` into AgentLimits. Each reader overwrites a default only when
 * its value passes its check, and a missing or non-object `limiti` leaves every default.
 */
#include "ai/agent_limits.h"

#include "common/text.h"

namespace quillon {

namespace {

void read_positive(const Json& limits, const char* name, int64_t& out) {
  auto value = int64_member(limits, name);
  if (value && *value > 0) out = *value;
}

// Held as the low 32 bits of the given integer.
void read_count(const Json& limits, const char* name, uint32_t& out) {
  // Only positive values are taken, and they keep their low 32 bits: 4294967299 (2^32+3) becomes
  // 3.
  auto value = int64_member(limits, name);
  if (value && *value > 0) out = static_cast<uint32_t>(static_cast<uint64_t>(*value));
}

void read_text(const Json& limits, const char* name, std::string& out) {
  auto value = string_member(limits, name);
  // The stored text is the untrimmed value; trimming serves only the blank test.
  if (value && !trim(*value).empty()) out = *value;
}

}  // namespace

AgentLimits read_limits(const Json& ai) {
  AgentLimits l;
  const Json* limits = member(ai, "limiti");
  if (!limits || !limits->is_object()) return l;
  read_positive(*limits, "max_iterazioni", l.max_iterazioni);
  // Unlike the other counts, zero is accepted here, which turns nudging off; negative values keep
  // the default.
  if (auto spinte = int64_member(*limits, "max_spinte"); spinte && *spinte >= 0) {
    l.max_spinte = *spinte;
  }
  read_count(*limits, "ripetizioni_avviso", l.ripetizioni_avviso);
  read_count(*limits, "ripetizioni_stop", l.ripetizioni_stop);
  read_positive(*limits, "taglia_risultato", l.taglia_risultato);
  read_text(*limits, "testo_spinta", l.testo_spinta);
  read_text(*limits, "testo_stop_ripetizioni", l.testo_stop_ripetizioni);
  read_text(*limits, "testo_ripetizione_bloccata", l.testo_ripetizione_bloccata);
  return l;
}

}  // namespace quillon
