#pragma once
// Recognition of the front-matter block that may open a session's Markdown files (transcript,
// upgrade document, summary job file). One rule for every reader and writer:
// - a text has a block only if it begins with "---" and "\n---" occurs at byte 3 or later;
//   the first such occurrence is the closing marker;
// - the block's lines are the bytes from 3 up to the "\n" of the closing marker, split at
//   "\n", each with a trailing "\r" dropped (the first line is the rest of the opening line);
// - the body follows the closing marker's four bytes, with leading "\n" and then leading
//   "\r" characters removed.
#include <cstddef>
#include <optional>
#include <string_view>

namespace parlix::frontmatter {

struct Block {
  std::string_view inner;  // bytes 3 up to the closing marker's "\n"
  std::size_t close = 0;   // offset of the closing marker's "\n"
  std::string_view after;  // everything from the closing marker's "\n" on
  std::string_view body;
};

bool opens_block(std::string_view text);
std::optional<Block> find_block(std::string_view text);

}  // namespace parlix::frontmatter
