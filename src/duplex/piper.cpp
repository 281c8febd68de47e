/*
 * Turns a text into base64 WAV speech by running the Piper program as a child process. The text
 * goes to its standard input, and the audio goes to a uniquely named temporary file that is read
 * back and then deleted. find_voice picks the model file: the requested voice inside the voices
 * folder first, then the configured default voice. Every failure gives nothing rather than an
 * error, so the caller's piece simply goes without voice.
 */
#include "duplex/piper.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "platform/process.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// Paths from and to UTF-8 text, whatever the system's own encoding of file names.
fs::path utf8_path(std::string_view text) {
  // Going through u8string makes the bytes read as UTF-8, whatever the narrow system encoding is.
  return fs::path(std::u8string(text.begin(), text.end()));
}
std::string path_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A voice name picks a file inside the voices folder only; a name that could lead elsewhere
// (a separator, a drive prefix, "." or "..") names no voice.
bool safe_voice_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The explicit length keeps the NUL byte in the set; a view built from the literal alone would
  // end before it.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The voice model file, or nothing (with the line when the fallback is missing).
std::optional<fs::path> find_voice(const PiperSettings& piper, std::string_view voice) {
  std::string_view name = trim(voice);
  std::string_view folder = trim(piper.piper_voci);
  // The folder is trimmed only to test that it is not blank; the path below is built from the
  // untrimmed folder and the trimmed name.
  if (!name.empty() && !folder.empty() && safe_voice_name(name)) {
    // Trailing ".onnx" is stripped, repeatedly, so "it", "it.onnx" and "it.onnx.onnx" all look for
    // "it.onnx".
    constexpr std::string_view kExtension = ".onnx";
    while (name.ends_with(kExtension)) name.remove_suffix(kExtension.size());
    fs::path candidate = utf8_path(piper.piper_voci) / utf8_path(std::string(name) + ".onnx");
    if (file_exists(candidate)) return candidate;
  }
  // A requested voice that is not found falls back to piper_voce; only a default that is set but
  // missing is logged.
  if (trim(piper.piper_voce).empty()) return std::nullopt;
  if (file_exists(utf8_path(piper.piper_voce))) return utf8_path(piper.piper_voce);
  log_line("voce Piper non trovata: " + piper.piper_voce);
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets failbit, not badbit, so only a real read error discards the bytes.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string exit_status_text(int exit_code) {
  auto code = static_cast<uint32_t>(exit_code);
  char buffer[32];
  // Codes with the top bit set print in hex, others in decimal: -1073741819 prints as "exit code:
  // 0xc0000005", and 1 as "exit code: 1".
  if (code & 0x80000000u) {
    std::snprintf(buffer, sizeof buffer, "exit code: 0x%x", static_cast<unsigned>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "exit code: %d", exit_code);
  }
  return buffer;
}

std::optional<std::string> synthesize(const PiperSettings& piper, std::string_view text,
                                      std::string_view voice) {
  if (trim(piper.piper_bin).empty()) return std::nullopt;
  std::optional<fs::path> model = find_voice(piper, voice);
  if (!model) return std::nullopt;

  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // A fresh UUID for each call keeps concurrent syntheses from writing the same output file.
  fs::path output = temp / ("quillon-piper-" + new_uuid_v4() + ".wav");

  ProcessOptions options;
  options.program = piper.piper_bin;
  options.args = {"--model", path_text(*model), "--output_file", path_text(output)};
  // Only standard input is a pipe; Piper's output streams are discarded, so nothing has to drain
  // them during the wait.
  options.stdin_mode = StdinMode::kPipe;
  options.stdout_mode = OutputMode::kDiscard;
  options.stderr_mode = OutputMode::kDiscard;
  Result<Process> started = Process::start(options);
  if (!started) {
    log_line("piper non parte (" + piper.piper_bin + "): " + started.error());
    return std::nullopt;
  }
  Process& process = *started;
  {
    // input lives only in this block, so it is released before the wait begins.
    PipeEnd input = process.take_stdin();
    input.write_all(text);  // a child that stops reading early is not our failure
  }
  int exit_code = process.wait();

  std::optional<std::string> audio;
  // A nonzero exit drops the audio even if a file was written; a missing or unreadable file also
  // gives nothing, without a log line.
  if (exit_code != 0) {
    log_line("piper è uscito con " + exit_status_text(exit_code) + ": pezzo senza voce");
  } else if (std::optional<std::string> wav = read_file(output)) {
    audio = base64_encode(*wav);
  }
  // The temporary file is removed on every path after the start; a removal error only lands in ec.
  fs::remove(output, ec);
  return audio;
}

}  // namespace quillon
