#include "library/dictionary_words.h"

#include "base/files.h"
#include "base/json.h"

namespace parlix::dictionary {

std::vector<std::string> load_words(const std::filesystem::path& storage_folder) {
  auto text = files::read_text(storage_folder / "dictionary.json");
  if (!text) return {};
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> words;
  for (const auto& item : *doc) {
    if (!item.is_string()) return {};
    words.push_back(item.get<std::string>());
  }
  return words;
}

}  // namespace parlix::dictionary
