/*
 * Builds a random version-4 UUID from 16 bytes of std::random_device, sets its version and variant
 * bits, and prints it as lowercase hex in 8-4-4-4-12 groups.
 */
#include "common/uuid.h"

#include <mutex>
#include <random>

namespace quillon {

std::string new_uuid_v4() {
  static std::mutex mutex;
  static std::random_device device;
  unsigned char b[16];
  {
    // The shared device is used under a lock; each draw fills four bytes from its low 32 bits.
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 16; i += 4) {
      unsigned v = device();
      for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  // Puts version 4 in the high nibble of byte 6 and variant bits 10 at the top of byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace quillon
