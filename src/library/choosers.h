#pragma once
// The storage-folder chooser of the settings view and the audio-file chooser of the import,
// over the platform's file dialogs. Both block the calling thread while the dialog is open and
// must run on a worker thread, never on the main thread.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_chooser.h"

namespace parlix::choosers {

// Opens at `current` (the folder text as the settings view shows it, every "~" standing for the
// home folder) when that path exists. The chosen folder comes back without trailing "/".
platform::ChooserResult pick_folder(platform::FileChooser& chooser, std::string_view current);

// Where the audio-file chooser opens: the folder of the file chosen last in this run while that
// folder exists, else the home folder. Commands that run at once may share it.
class ImportFolder {
 public:
  // None when neither exists.
  std::optional<std::string> start() const;
  void chosen(std::string_view file);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
};

// Offers audio, MPEG-4, WebM and M4A files, opening at `folder`'s start; a chosen file becomes
// its last.
platform::ChooserResult pick_audio_file(platform::FileChooser& chooser, ImportFolder& folder);

}  // namespace parlix::choosers
