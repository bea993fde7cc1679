#pragma once
// The user's dictionary words (dictionary.json in the storage folder), sent to speech-to-text
// as a prompt.
#include <filesystem>
#include <string>
#include <vector>

namespace parlix::dictionary {

// The strings of the JSON array in <folder>/dictionary.json; an empty list when the file is
// missing, unreadable, larger than list_file::kMaxListBytes (left unread) or anything but an
// array of strings.
std::vector<std::string> load_words(const std::filesystem::path& storage_folder);

}  // namespace parlix::dictionary
