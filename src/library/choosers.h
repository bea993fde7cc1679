#pragma once
// The storage-folder chooser of the settings view and the audio-file chooser of the import,
// over the platform's file dialogs. Both block the calling thread while the dialog is open and
// must run on a worker thread, never on the main thread.
#include <string_view>

#include "platform/file_chooser.h"

namespace parlix::choosers {

// Opens at `current` (the folder text as the settings view shows it, every "~" standing for the
// home folder) when that path exists. The chosen folder comes back without trailing "/".
platform::ChooserResult pick_folder(platform::FileChooser& chooser, std::string_view current);

// Offers audio, MPEG-4, WebM and M4A files.
platform::ChooserResult pick_audio_file(platform::FileChooser& chooser);

}  // namespace parlix::choosers
