#pragma once
// The system's dialogs for choosing a folder or a file.
//
// Contract:
// - choose_folder and choose_file block the calling thread for as long as the dialog is open
//   (no time limit). They must not be called on the thread that runs the user-interface main
//   loop: the dialog lives there and the call waits for it.
// - Result: the chosen path as the system gave it (invalid UTF-8 replaced); none when the user
//   cancelled or closed the dialog; an error text only when no dialog could be shown.
// - The object keeps no dialog between calls; two calls at once show two dialogs, and each call
//   waits for its own.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace parlix::platform {

using ChooserResult = std::expected<std::optional<std::string>, std::string>;

struct FolderChoice {
  std::string prompt;
  std::optional<std::string> start;  // an existing path the dialog opens at
};

struct FileChoice {
  std::string prompt;
  std::string filter_name;              // what the filter is called in the dialog
  std::vector<std::string> mime_types;  // offered files match one of these or a pattern
  std::vector<std::string> patterns;    // "*.m4a"
  std::optional<std::string> start{};   // an existing folder the dialog opens in
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual ChooserResult choose_folder(const FolderChoice& choice) = 0;
  virtual ChooserResult choose_file(const FileChoice& choice) = 0;
};

}  // namespace parlix::platform
