// The bounds of one agentic run, sent by the server in the `limiti` object of `ai`.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace quillon {

struct AgentLimits {
  int64_t max_iterazioni = 8;       // most model calls
  int64_t max_spinte = 2;           // most nudges; 0 turns nudging off
  uint32_t ripetizioni_avviso = 2;  // failures of one call from which its result is warned
  uint32_t ripetizioni_stop = 3;    // failures of one call at which the job fails
  int64_t taglia_risultato = 4000;  // read for the server's sake; nothing depends on it
  std::string testo_spinta = "Continua.";
  std::string testo_stop_ripetizioni = "Lo stesso strumento continua a fallire.";
  std::string testo_ripetizione_bloccata = "Questa chiamata è già fallita: cambia strada.";
};

// A member that is absent, of another type or outside its accepted values counts as its
// default; a text of white space only counts as absent.
AgentLimits read_limits(const Json& ai);

}  // namespace quillon
