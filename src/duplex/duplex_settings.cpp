/*
 * Reads a job's duplex object into DuplexSettings; members of the wrong type fall back to the
 * defaults instead of failing. Also holds the fixed list of default openers.
 */
#include "duplex/duplex_settings.h"

#include "common/text.h"

namespace quillon {

std::optional<DuplexSettings> parse_duplex_settings(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  DuplexSettings settings;
  if (const Json* aperture = member(value, "aperture"); aperture && aperture->is_array()) {
    for (const Json& element : *aperture) {
      // Non-string entries are skipped and kept openers are trimmed, so [" ", 3, " Allora "]
      // yields just "Allora".
      if (!element.is_string()) continue;
      std::string_view word = trim(element.get_ref<const std::string&>());
      if (!word.empty()) settings.aperture.emplace_back(word);
    }
  }
  settings.voce = string_member(value, "voce").value_or("");
  settings.audio = bool_member(value, "audio") == true;
  // A missing or non-boolean pezzi keeps piecewise delivery on, while audio needs an explicit
  // true.
  settings.pezzi = bool_member(value, "pezzi") != false;
  return settings;
}

const std::vector<std::string>& default_openers() {
  // Built once on the first call and returned by reference, so callers can hold on to it.
  static const std::vector<std::string> openers = {"Allora", "Dunque", "Vediamo", "Un attimo",
                                                   "Certo"};
  return openers;
}

}  // namespace quillon
