#pragma once
// Files dropped on the web view. The page learns no path of a dropped file, so the shell takes
// every drop that carries a URI list and hands on the local paths in it; other drops (text into
// a field) stay the web view's. The page must accept file drags over it (prevent the default of
// dragover), else the desktop never lets the file go.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace parlix::app::gtk {

// The local paths of the URIs, in order; URIs that name no local file are left out.
std::vector<std::string> local_paths(const char* const* uris);

// From now on, files dropped on `view` go to on_files (main thread), never to the page. Lasts
// as long as the view.
void take_file_drops(WebKitWebView* view, std::function<void(std::vector<std::string> paths)> on_files);

}  // namespace parlix::app::gtk
