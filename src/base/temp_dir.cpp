#include "base/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/try.h"

namespace parlix {
namespace fs = std::filesystem;

std::expected<PrivateTempDir, IoError> PrivateTempDir::create(const fs::path& base) {
  fs::path root = base;
  if (root.empty()) {
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* v = std::getenv(var);
      std::error_code ec;
      if (v && *v && fs::is_directory(v, ec) && ::access(v, W_OK) == 0) {
        root = v;
        break;
      }
    }
    if (root.empty()) root = "/tmp";
  }
  std::string templ = (root / "parlix-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(IoError::from_errno(errno));
  return PrivateTempDir(fs::path(templ));
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::move(other.path_)), counter_(other.counter_.load()) {
  other.path_.clear();
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<fs::path, IoError> PrivateTempDir::create_file(std::string_view prefix, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = path_ / fmt::format("{}{}-{:08x}{}", prefix, counter_.fetch_add(1),
                                           static_cast<unsigned>(rng()), suffix);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<PrivateTempDir*, IoError> process_temp_dir() {
  static std::mutex m;
  static std::optional<PrivateTempDir> dir;
  std::lock_guard guard(m);
  if (!dir) {
    auto made = TRY(PrivateTempDir::create());
    dir.emplace(std::move(made));
  }
  return &*dir;
}

fs::path private_temp_folder() {
  if (auto dir = process_temp_dir()) return (*dir)->path();
  std::error_code ec;
  auto shared = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : shared;
}

}  // namespace parlix
