/*
 * Copies the stream buffer unformatted and in binary mode, so whitespace and zero bytes survive.
 */
#include "support/read_file.h"

#include <fstream>
#include <iterator>

namespace parlix::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace parlix::testing
