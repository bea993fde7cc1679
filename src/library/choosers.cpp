/*
 * Opens the platform's folder and audio-file dialogs and tidies their answers. Both pickers work
 * out a starting place, block on the dialog and pass its answer through non_empty, so callers get
 * a path, no answer or the dialog's error. ImportFolder carries the last folder from one import to
 * the next.
 */
#include "library/choosers.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "library/session_files.h"

namespace parlix::choosers {

namespace {

// An empty answer is no answer.
platform::ChooserResult non_empty(platform::ChooserResult result) {
  if (result && *result && (*result)->empty()) return std::nullopt;
  return result;
}

}  // namespace

platform::ChooserResult pick_folder(platform::FileChooser& chooser, std::string_view current) {
  const auto home = session_files::home_folder();
  const std::string home_text = home ? text::from_utf8_lossy(home->native()) : std::string();
  std::string path;
  for (const char ch : current) {
    // With home "/home/u", "~/Music" becomes "/home/u/Music"; with no home folder known, the "~"
    // simply drops out.
    if (ch == '~')
      path += home_text;
    else
      path += ch;
  }
  platform::FolderChoice choice{.prompt = "Kies een opslagmap", .start = std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) choice.start = path;

  auto result = non_empty(chooser.choose_folder(choice));
  if (result && *result) {
    std::string& chosen = **result;
    while (chosen.ends_with('/')) chosen.pop_back();
  }
  return result;
}

std::optional<std::string> ImportFolder::start() const {
  std::error_code ec;
  {
    std::lock_guard lock(mutex_);
    // The error_code overload makes a failed check count as "not a folder" instead of throwing.
    // last_ is kept, so a folder that reappears is offered again.
    if (last_ && std::filesystem::is_directory(*last_, ec)) return last_;
  }
  const auto home = session_files::home_folder();
  if (home && std::filesystem::is_directory(*home, ec)) return home->string();
  return std::nullopt;
}

void ImportFolder::chosen(std::string_view file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  // A bare name such as "a.mp3" has no parent; the earlier folder then stays.
  if (folder.empty()) return;
  std::lock_guard lock(mutex_);
  last_ = folder.string();
}

platform::ChooserResult pick_audio_file(platform::FileChooser& chooser, ImportFolder& folder) {
  const platform::FileChoice choice{
      .prompt = "Kies een audiobestand",
      .filter_name = "Audio",
      .mime_types = {"audio/*", "video/mp4", "video/webm", "audio/mp4", "audio/x-m4a"},
      .patterns = {"*.mp3", "*.wav", "*.m4a", "*.mp4", "*.ogg", "*.oga", "*.flac", "*.webm", "*.aac", "*.mpga",
                   "*.mpeg"},
      .start = folder.start(),
  };
  auto result = non_empty(chooser.choose_file(choice));
  if (result && *result) folder.chosen(**result);
  return result;
}

}  // namespace parlix::choosers
