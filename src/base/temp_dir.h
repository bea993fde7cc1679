#pragma once
// The process's private temporary folder: made with mkdtemp (mode 0700) under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, and removed with everything in it when the
// owning object goes away. Files in it are created with O_EXCL|O_NOFOLLOW. The folder holds a
// lock file that its process keeps locked while it lives, so the folders of runs that died
// (killed, crashed) can be told from live ones and removed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace parlix {

class PrivateTempDir {
 public:
  // base empty: the first of $XDG_RUNTIME_DIR, $TMPDIR, /tmp that exists.
  static std::expected<PrivateTempDir, IoError> create(const std::filesystem::path& base = {});

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

  // Creates a new empty file "<prefix><unique><suffix>" (mode 0600) and returns its path.
  std::expected<std::filesystem::path, IoError> create_file(std::string_view prefix, std::string_view suffix);

 private:
  PrivateTempDir(std::filesystem::path p, int lock_fd) : path_(std::move(p)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
  std::atomic<unsigned long> counter_{0};
};

// Removes the private folders under base (empty: the same base create() picks) whose process
// has ended: their lock file is no longer locked. A folder without a lock file (made by an
// older build) counts as dead once it is older than `lockless_age`. Never touches this
// process's folder or one a live process holds. Returns how many were removed.
std::size_t remove_dead_run_folders(const std::filesystem::path& base = {},
                                    std::chrono::seconds lockless_age = std::chrono::hours(1));

// The one folder of this process, made on first use. Fails only when no base folder is
// writable.
std::expected<PrivateTempDir*, IoError> process_temp_dir();

// The path of process_temp_dir(), for defaults that need a folder; the system's temporary
// folder only when the private one cannot be made (and nothing could be written there either).
std::filesystem::path private_temp_folder();

}  // namespace parlix
