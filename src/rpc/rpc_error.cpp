/*
 * Formats an RpcError for display, prefixing the message with its kind and, for a remote error
 * with a code, that number.
 */
#include "rpc/rpc_error.h"

namespace quillon {

std::string RpcError::text() const {
  switch (kind) {
    case Kind::kRemote:
      if (code) return "errore remoto (" + std::to_string(*code) + "): " + message;
      return "errore remoto: " + message;
    case Kind::kUnauthorized:
      return "non autorizzato (401): " + message;
    case Kind::kLockLost:
      return "lock perso (409): " + message;
    case Kind::kNetwork:
      return "errore di rete: " + message;
  }
  // Reached only for a value outside the four listed kinds.
  return message;
}

}  // namespace quillon
