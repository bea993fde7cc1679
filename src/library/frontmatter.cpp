/*
 * Splits a text at its front-matter markers into views of the caller's text, which must outlive
 * the Block.
 */
#include "library/frontmatter.h"

namespace parlix::frontmatter {

bool opens_block(std::string_view text) { return text.starts_with("---"); }

std::optional<Block> find_block(std::string_view text) {
  if (!opens_block(text)) return std::nullopt;
  // Starting at 3 lets the opening line's own "\n" match: "---\n---" gives close 3 and an empty
  // inner.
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

}  // namespace parlix::frontmatter
