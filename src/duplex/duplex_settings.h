// DuplexSettings: the voice settings of an AI job that belongs to a spoken conversation, read
// from the job's `duplex` value, and the openers used when the job brings none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace quillon {

struct DuplexSettings {
  std::vector<std::string> aperture;  // the job's own openers, trimmed, blanks dropped
  std::string voce;                   // voice name, as given
  bool audio = false;                 // only a JSON true asks for speech
  bool pezzi = true;                  // only a JSON false turns piecewise delivery off
};

// The settings, or nothing when the value is not a JSON object (the job has no voice).
std::optional<DuplexSettings> parse_duplex_settings(const Json& value);

// "Allora", "Dunque", "Vediamo", "Un attimo", "Certo".
const std::vector<std::string>& default_openers();

}  // namespace quillon
