/*
 * Gives a process its own temporary folder and clears away those left by processes that have
 * ended. A folder counts as in use while its owner holds an flock on the lock file inside, and the
 * kernel drops that lock when the process dies, even in a crash. Creation, the destructor and the
 * sweep all depend on this, so the descriptor stays open as long as the folder is owned.
 */
#include "base/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"

namespace parlix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "parlix-";
constexpr std::string_view kLockFile = ".owner.lock";

fs::path temp_root(const fs::path& base) {
  if (!base.empty()) return base;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    std::error_code ec;
    if (v && *v && fs::is_directory(v, ec) && ::access(v, W_OK) == 0) return v;
  }
  return "/tmp";
}

// True when a live process holds the folder's lock. A lock that cannot be opened counts as
// held, so a folder is never removed on a doubt.
bool held_by_live_process(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  // Getting the lock proves that no owner is left; closing the descriptor gives it up again.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

}  // namespace

std::expected<PrivateTempDir, IoError> PrivateTempDir::create(const fs::path& base) {
  // mkdtemp fills in the six X characters in place, and the sweep later recognises folders by that
  // name length.
  std::string templ = (temp_root(base) / fmt::format("{}XXXXXX", kFolderPrefix)).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(IoError::from_errno(errno));
  const fs::path folder(templ);
  // Locked before it gets its name, so a lock file seen by another process is always held.
  const fs::path unnamed = folder / fmt::format("{}.new", kLockFile);
  const int fd = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(unnamed.c_str(), (folder / kLockFile).c_str()) != 0) {
    // Kept first, because close and remove_all may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return std::unexpected(IoError::from_errno(err));
  }
  return PrivateTempDir(folder, fd);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)), counter_(other.counter_.load()) {
  // A moved-from path has an unspecified value; clearing it keeps the other object's destructor
  // from deleting the folder.
  other.path_.clear();
}

PrivateTempDir::~PrivateTempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::size_t remove_dead_run_folders(const fs::path& base, std::chrono::seconds lockless_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(temp_root(base), ec)) {
    const auto name = entry.path().filename().string();
    std::error_code kind;
    // Exactly six characters must follow the prefix, 13 in all, so "parlix-settings" is left
    // alone.
    if (!name.starts_with(kFolderPrefix) || name.size() != kFolderPrefix.size() + 6 || !entry.is_directory(kind) ||
        entry.is_symlink(kind))
      continue;
    const fs::path lock = entry.path() / kLockFile;
    std::error_code missing;
    // Looks at the link itself, so even a dangling symlink counts as a lock file; opening it then
    // fails and the folder is kept.
    if (fs::exists(fs::symlink_status(lock, missing))) {
      if (held_by_live_process(lock)) continue;
    } else {
      std::error_code time;
      const auto changed = fs::last_write_time(entry.path(), time);
      // A young folder without a lock file may belong to a process still between mkdtemp and
      // rename.
      if (time || now - changed < lockless_age) continue;
    }
    std::error_code gone;
    if (fs::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

std::expected<fs::path, IoError> PrivateTempDir::create_file(std::string_view prefix, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p =
        path_ / fmt::format("{}{}-{:08x}{}", prefix, counter_.fetch_add(1), static_cast<unsigned>(rng()), suffix);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // Only a name already taken is worth another try; other errors end the loop at once.
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<PrivateTempDir*, IoError> process_temp_dir() {
  static std::mutex m;
  static std::optional<PrivateTempDir> dir;
  std::lock_guard guard(m);
  // Filled only by a successful create, so a later call can try again after a failure.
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
