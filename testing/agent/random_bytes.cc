/*
 * Fills a caller's buffer from libsodium, whose start-up runs once, on the first call; a failed
 * start calls fatal.
 */
#include "testing/agent/random_bytes.h"

#include <sodium.h>

#include "virtualdesktop/transport/errors.h"

namespace norla::testing::agent {

void fill_random(std::span<std::uint8_t> out) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) virtualdesktop::transport::fatal("libsodium cannot start");
  randombytes_buf(out.data(), out.size());
}

}  // namespace norla::testing::agent
