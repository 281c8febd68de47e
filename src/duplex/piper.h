// Speech synthesis with the Piper text-to-speech program: one child process per text, the text
// on its standard input, a WAV file in the temporary folder, read back as base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The Piper settings of the configuration file.
struct PiperSettings {
  std::string piper_bin;   // the Piper program
  std::string piper_voce;  // the voice model used when no named voice is found
  std::string piper_voci;  // a folder of voice models, "{name}.onnx"
};

// The WAV speech of `text` in the voice `voice`, in base64, or nothing. Every problem is a
// console line (or silence, when Piper is not configured), never a failure.
std::optional<std::string> synthesize(const PiperSettings& piper, std::string_view text,
                                      std::string_view voice);

// "exit code: N", in hexadecimal with "0x" when the top bit of the 32-bit code is set.
std::string exit_status_text(int exit_code);

}  // namespace quillon
