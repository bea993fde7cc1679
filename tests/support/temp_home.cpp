#include "support/temp_home.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/read_file.h"

namespace parlix::testing {
namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string templ = (fs::temp_directory_path() / "parlix-test-XXXXXX").string();
  // A fixture without its folder would write where the test runs; stop here instead.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("TempHome: mkdtemp failed for " + templ);
  root_ = templ;
  const std::map<std::string, fs::path> vars = {
      {"HOME", root_ / "home"},
      {"XDG_CONFIG_HOME", root_ / "home/.config"},
      {"XDG_STATE_HOME", root_ / "home/.local/state"},
      {"XDG_DATA_HOME", root_ / "home/.local/share"},
      {"XDG_CACHE_HOME", root_ / "home/.cache"},
  };
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(value);
    ::setenv(name.c_str(), value.c_str(), 1);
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
