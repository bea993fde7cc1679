#include "library/frontmatter.h"

namespace parlix::frontmatter {

bool opens_block(std::string_view text) { return text.starts_with("---"); }

std::optional<Block> find_block(std::string_view text) {
  if (!opens_block(text)) return std::nullopt;
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  Block b;
  b.inner = text.substr(3, close - 3);
  b.close = close;
  b.after = text.substr(close);
  std::string_view body = text.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  while (body.starts_with('\r')) body.remove_prefix(1);
  b.body = body;
  return b;
}

std::vector<std::string_view> block_lines(std::string_view inner) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = inner.find('\n', start);
    std::string_view line = inner.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace parlix::frontmatter
