/*
 * Joins four 32-bit draws, each zero-padded to eight digits, so a draw of 0x2a still adds
 * "0000002a".
 */
#include "base/random_token.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace parlix {

std::string random_token() {
  std::random_device device;  // the kernel's random source
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return token;
}

}  // namespace parlix
