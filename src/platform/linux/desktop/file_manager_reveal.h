#pragma once
// FileReveal over org.freedesktop.FileManager1.ShowItems on the session bus; without a file
// manager on the bus, xdg-open on the file's folder.
#include <memory>

#include "platform/file_reveal.h"

namespace parlix::platform {

std::shared_ptr<FileReveal> make_file_manager_reveal();

}  // namespace parlix::platform
