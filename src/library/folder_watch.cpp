/*
 * Turns inotify events on one folder into a map from session stem to the number of its latest
 * report. Nothing runs in the background: each public query locks mutex_, drains the descriptor
 * through take_reports, then answers from next_, last_report_ and broken_. Once set, broken_ is
 * not cleared, so a caller that wants reports again has to create another watch.
 */
#include "library/folder_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "library/session_listing.h"

namespace parlix::sessions {

namespace {

// File systems whose every write on this machine reaches the watch (not network or user-space
// file systems, whose files may change elsewhere unreported).
bool local_file_system(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  constexpr std::array<unsigned long, 8> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x9123683E,  // btrfs
      0x58465342,  // xfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
      0x3153464A,  // jfs
      0xCA451A4E,  // bcachefs
      0x52654973,  // reiserfs
  };
  // f_type can be a signed type; the mask drops sign-extended high bits, so that a value such as
  // 0x9123683E still compares equal.
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL;
  for (const unsigned long t : kLocal)
    if (t == type) return true;
  return false;
}

constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// More sessions reported than a library holds is no longer worth remembering one by one.
constexpr std::size_t kMostReported = 200000;

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::create(const std::filesystem::path& folder) {
  if (!local_file_system(folder)) return nullptr;
  std::unique_ptr<FolderWatch> watch(new FolderWatch());
  // Non-blocking, so that take_reports can read until EAGAIN instead of hanging while its caller
  // holds mutex_.
  watch->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->fd_ < 0 || ::inotify_add_watch(watch->fd_, folder.c_str(), kChanges) < 0) return nullptr;
  return watch;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::take_reports() {
  alignas(inotify_event) char buffer[16384];
  while (!broken_) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      broken_ = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // len counts the NUL padding after the name, so it gives the step to the next event; the
      // name itself ends at its first NUL.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        broken_ = true;
        return;
      }
      if (event->len == 0) continue;
      const std::string_view name(event->name);
      std::string_view stem;
      if (const auto companion = companion_of(name))
        stem = companion->stem;
      else if (const auto transcript = transcript_stem(name))
        stem = *transcript;
      else
        continue;  // a name no session is read by
      // A later report overwrites the earlier number: reports 5 and 9 for one stem leave 9, which
      // still answers any `since` up to 9.
      last_report_[std::string(stem)] = next_++;
      if (last_report_.size() > kMostReported) broken_ = true;
    }
  }
}

std::optional<std::uint64_t> FolderWatch::mark() {
  std::lock_guard lock(mutex_);
  take_reports();
  if (broken_) return std::nullopt;
  return next_;
}

bool FolderWatch::any_reported_since(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  take_reports();
  // After a mark of 7 the next report is numbered 7 and moves next_ to 8, so 8 > 7 reveals it; a
  // broken watch counts as changed.
  return broken_ || next_ > since;
}

std::optional<FolderWatch::Stems> FolderWatch::reported_since(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  take_reports();
  if (broken_) return std::nullopt;
  Stems stems;
  for (const auto& [stem, report] : last_report_)
    if (report >= since) stems.insert(stem);
  return stems;
}

}  // namespace parlix::sessions
