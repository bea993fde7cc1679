#pragma once
// One file compiled into the executable by the embed tool.
#include <span>
#include <string_view>

namespace parlix {

struct EmbeddedFile {
  std::string_view path;  // "/icon.png": below the embedded folder, with a leading slash
  std::span<const unsigned char> bytes;
  std::string_view content_type;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

}  // namespace parlix
