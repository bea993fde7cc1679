#include "support/temp_home.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "support/read_file.h"

namespace parlix::testing {
namespace fs = std::filesystem;

namespace {

// The machine's shared data folders ($XDG_DATA_DIRS), each seen through a folder of the test's
// own that links to everything in it but its "applications": GTK still finds its schemas, icons
// and MIME types there, while no installed launcher (the package's, say) reaches a test.
std::string shared_data_view(const fs::path& root) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::string view_list;
  int index = 0;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const fs::path folder(std::string(list.substr(start, end - start)));
    start = end + 1;
    if (!folder.is_absolute()) continue;
    const fs::path view = root / "shared-data" / std::to_string(index++);
    fs::create_directories(view);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename() == "applications") continue;
      fs::create_directory_symlink(entry.path(), view / entry.path().filename(), ec);
    }
    if (!view_list.empty()) view_list += ':';
    view_list += view.string();
  }
  return view_list;
}

}  // namespace

TempHome::TempHome() {
  std::string templ = (fs::temp_directory_path() / "parlix-test-XXXXXX").string();
  // A fixture without its folder would write where the test runs; stop here instead.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("TempHome: mkdtemp failed for " + templ);
  root_ = templ;
  const std::map<std::string, fs::path> folders = {
      {"HOME", root_ / "home"},
      {"XDG_CONFIG_HOME", root_ / "home/.config"},
      {"XDG_STATE_HOME", root_ / "home/.local/state"},
      {"XDG_DATA_HOME", root_ / "home/.local/share"},
      {"XDG_CACHE_HOME", root_ / "home/.cache"},
      // The machine's shared configuration (/etc/xdg: its autostart entries, GTK's settings) is
      // none of a test's business.
      {"XDG_CONFIG_DIRS", root_ / "shared-config"},
  };
  const std::string data_dirs = shared_data_view(root_);
  const auto save = [this](const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  };
  for (const auto& [name, value] : folders) {
    save(name);
    fs::create_directories(value);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  save("XDG_DATA_DIRS");
  ::setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
  // The desktop the tests were started from: a test of another sets its own. The session's kind
  // then follows the display the test services give (DISPLAY, WAYLAND_DISPLAY).
  for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
    save(name);
    ::unsetenv(name);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempHome::write_file(const fs::path& relative, std::string_view bytes) const {
  const fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string TempHome::read_file(const fs::path& path) { return testing::read_file(path); }

bool services_required() {
  const char* v = std::getenv("PARLIX_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

}  // namespace parlix::testing
