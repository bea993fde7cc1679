/*
 * Reads whole or bounded files and replaces files atomically, with failures returned as IoError.
 * The readers open a descriptor and do their checks on it before read_open collects the bytes; the
 * text variants then pass the result through a UTF-8 check. Writing goes to a temporary sibling
 * that is renamed over the target, under a lock per path that holds within this process.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"

namespace parlix::files {
namespace fs = std::filesystem;

namespace {

// Owns the descriptor and closes it on every return path. A copy would close it twice, so pass it
// by reference.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// At most `max_bytes` of the open file, which must be a regular one.
std::expected<std::string, IoError> read_open(const Fd& f, std::size_t max_bytes = SIZE_MAX) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL, "not a regular file"));
  std::string out;
  // The size is only a hint for the allocation; the loop reads until the end or the bound,
  // whatever fstat said.
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int open_for_reading(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; read_open then
  // refuses it as not regular.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

std::expected<std::string, IoError> checked_text(std::expected<std::string, IoError> bytes) {
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(IoError::from_errno(EILSEQ, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, IoError> read_bytes(const fs::path& path) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  return read_open(f);
}

std::expected<std::string, IoError> read_text(const fs::path& path) { return checked_text(read_bytes(path)); }

// The bytes are not checked as UTF-8, since the cut at max_bytes may split a character.
std::expected<std::string, IoError> read_head(const fs::path& path, std::size_t max_bytes) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  return read_open(f, max_bytes);
}

std::expected<std::string, IoError> read_text_at_most(const fs::path& path, std::uint64_t max_bytes) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Asked of the open file, so the size checked is the size of what is read.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(IoError::from_errno(
        EFBIG, fmt::format("it holds {} bytes, more than the {} it may have", st.st_size, max_bytes)));
  }
  // Reads one byte more than allowed, so growth after the size check shows: with a limit of 100, a
  // result of 101 bytes is refused.
  const std::size_t bound = max_bytes < SIZE_MAX ? static_cast<std::size_t>(max_bytes) + 1 : SIZE_MAX;
  auto bytes = read_open(f, bound);
  if (bytes && bytes->size() > max_bytes) {
    return std::unexpected(
        IoError::from_errno(EFBIG, fmt::format("it grew past the {} bytes it may have while it was read", max_bytes)));
  }
  return checked_text(std::move(bytes));
}

// Compares whole components, so "/a/bc" is not within "/a/b", while the folder itself is. Links
// and ".." are not resolved here; the caller passes resolved paths.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // the trailing "" of "/a/b/"
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

std::expected<std::string, IoError> read_bytes_within(const fs::path& folder, const fs::path& path) {
  Fd f{open_for_reading(path)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Where the open file really is, asked of the descriptor, so no link can change in between.
  std::error_code ec;
  fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(f.fd), ec);
  if (ec) opened = fs::canonical(path, ec);
  const fs::path inside = fs::canonical(folder, ec);
  if (ec || opened.empty() || !lies_within(opened, inside)) {
    return std::unexpected(IoError::from_errno(EACCES, "outside the folder"));
  }
  return read_open(f);
}

std::expected<std::string, IoError> read_text_within(const fs::path& folder, const fs::path& path) {
  return checked_text(read_bytes_within(folder, path));
}

// The sibling stays in the same folder, which keeps the later rename within one directory.
// "notes.json" with "tmp" becomes "notes.tmp".
fs::path temp_sibling(const fs::path& path, std::string_view tmp_extension) {
  fs::path tmp = path;
  tmp.replace_extension(fs::path(std::string(tmp_extension)));
  return tmp;
}

// Different spellings of one path share a lock, also when the file does not exist yet. Entries are
// never removed, so the returned reference stays valid. The mutex is recursive: a thread may hold
// it around a read and a write_atomic of the same path.
std::recursive_mutex& path_lock(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = path;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view bytes, std::string_view tmp_extension,
                                          FileAccess access) {
  std::lock_guard guard(path_lock(path));
  const fs::path tmp = temp_sibling(path, tmp_extension);
  // A stale temporary file (or a link planted in its place) is replaced, never followed.
  ::unlink(tmp.c_str());
  const bool owner_only = access == FileAccess::owner_only;
  // O_EXCL makes the open fail if the name has reappeared since the unlink. The umask still
  // narrows 0666.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0666)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Takes the error as an argument because the unlink may overwrite errno.
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err));
  };
  // The new file keeps the permission bits of the one it replaces (a user's 0600 stays 0600).
  struct stat old {};
  // Skipped for owner_only, so such a file ends up with no more than 0600 even if the old one was
  // open to others.
  if (!owner_only && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(f.fd, old.st_mode & 07777) != 0) {
    return fail(errno);
  }
  std::size_t written = 0;
  // write may take only part of the bytes, so it continues from where the last call stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(f.fd) != 0) return fail(errno);
  const int fd = f.fd;
  // Cleared before the explicit close, whose error counts here, so the destructor does not close
  // the number again.
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  // Readers that open the path see either the old content or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace parlix::files
