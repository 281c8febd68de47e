// RpcError: the five ways a worker call can fail, with their text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

struct RpcError {
  enum class Kind { kRemote, kUnauthorized, kLockLost, kNetwork };
  Kind kind = Kind::kRemote;
  std::optional<int64_t> code;  // only for kRemote
  std::string message;

  // "errore remoto: {}", "errore remoto ({}): {}", "non autorizzato (401): {}",
  // "lock perso (409): {}", "errore di rete: {}".
  std::string text() const;
};

}  // namespace quillon
