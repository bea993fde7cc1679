/*
 * Reads the word list through list_file's size-capped read and a strict JSON parse; the caller
 * cannot tell a failure from an empty dictionary.
 */
#include "library/dictionary_words.h"

#include "base/json.h"
#include "library/list_file.h"

namespace parlix::dictionary {

std::vector<std::string> load_words(const std::filesystem::path& storage_folder) {
  auto text = list_file::read_text(storage_folder / list_file::kDictionaryName);
  if (!text) return {};
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> words;
  for (const auto& item : *doc) {
    // One non-string item discards the words already collected: ["a", 1] gives an empty list, not
    // "a".
    if (!item.is_string()) return {};
    words.push_back(item.get<std::string>());
  }
  return words;
}

}  // namespace parlix::dictionary
