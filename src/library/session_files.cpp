/*
 * Decides where sessions are stored, finds an unused id for a new one, and writes and reads that
 * session's Markdown documents. A transcript changes in two ways: append_to_markdown adds a piece
 * at the end of the file, while prepend_frontmatter and upsert_frontmatter_field read it whole,
 * rebuild it in memory and replace it under path_lock. The append takes no such lock, and one that
 * had opened the file before a replacement would write into the replaced file, so the block
 * belongs after the last piece. prepend_frontmatter drops the old block entirely, so fields set by
 * upsert_frontmatter_field must come after it.
 */
#include "library/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/languages.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/try.h"
#include "library/frontmatter.h"
#include "library/piece_lines.h"
#include "library/session_id.h"

namespace parlix::session_files {
namespace fs = std::filesystem;
using files::path_lock;
using files::read_bytes;
using files::read_text;
using files::temp_sibling;
using files::write_atomic;

namespace {

constexpr std::string_view kTempExtension = "md.tmp";

// lstat does not follow links, so a dangling symlink still counts as an existing name. A failure
// of any kind, not just a missing file, reads as absent.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// One leftover file is enough to hold an id: a recording without a transcript would otherwise be
// taken for the audio of a new session with the same id.
bool any_session_file_exists(const fs::path& folder, const std::string& id) {
  if (path_exists(folder / (id + ".md")) || path_exists(folder / (id + "_upgrade.md")) ||
      path_exists(folder / (id + "_summary.md")))
    return true;
  for (const auto ext : kAudioExtensions) {
    if (path_exists(folder / fmt::format("{}.{}", id, ext))) return true;
  }
  return false;
}

// The text a rewrite starts from: a missing file is empty; any other failure (not UTF-8, not a
// regular file, no permission) stops the rewrite so the file is never replaced.
std::expected<std::string, IoError> read_for_rewrite(const fs::path& path) {
  auto text = read_text(path);
  if (!text && text.error().code == std::errc::no_such_file_or_directory) return std::string();
  return text;
}

// A write may take only part of the bytes, so the loop goes on with the rest, and a signal just
// repeats the call. After an error, the bytes already written stay in the file.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path get_storage_dir(std::optional<std::string_view> storage_path) {
  if (!storage_path) return home_folder().value_or(fs::path(".")) / "Gesprekken";
  // An empty setting means the default folder in the user's Documents folder, wherever the
  // desktop's language put it; never the process's current folder.
  if (storage_path->empty()) {
    if (auto documents = user_dirs::documents_dir()) return *documents / "Parlix";
  }
  // Reached with an empty setting only when no Documents folder was found; the default then goes
  // through the "~/" step below like a typed path. "~/Notes" loses its first two characters and
  // becomes "Notes" under the home folder, while "~" alone is taken literally.
  const std::string_view text = storage_path->empty() ? kDefaultStoragePath : *storage_path;
  if (text.size() >= 2 && (text.starts_with("~/") || text.starts_with("~\\"))) {
    if (auto home = home_folder()) return *home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

std::expected<void, IoError> ensure_storage_dir(const fs::path& folder) {
  struct stat st {};
  // stat follows links, so a link to an existing folder is accepted as it is.
  if (::stat(folder.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  return {};
}

std::string generate_session_id(const fs::path& folder, const Clock& clock, std::string_view word,
                                const AlsoTaken& also_taken) {
  // The clock is read once and then counted on from: if 14-30-59 is taken, the next try is
  // 14-31-00. Nothing is created here, so an id handed out but not yet on disk is known only
  // through also_taken.
  auto t = clock.wall_now();
  // A day of taken seconds is far beyond any real folder; stop there rather than loop forever.
  for (int i = 0; i < 86400; ++i, t += std::chrono::seconds(1)) {
    std::string id = fmt::format("{}_{}", timefmt::local(t, "%Y-%m-%d_%H-%M-%S"), word);
    if (!any_session_file_exists(folder, id) && !(also_taken && also_taken(id))) return id;
  }
  return fmt::format("{}_{}", timefmt::local(t, "%Y-%m-%d_%H-%M-%S"), word);
}

std::string_view heading_word(std::string_view language) {
  static constexpr languages::Texts<std::string_view> kWords{
      .nl = "Gesprek", .en = "Conversation", .de = "Gespräch", .fr = "Conversation", .es = "Conversación"};
  return kWords.pick(language);
}

std::expected<void, IoError> append_to_markdown(const fs::path& transcript, std::string_view label,
                                                std::string_view text, std::string_view language, const Clock& clock) {
  // O_NONBLOCK keeps a FIFO in the transcript's place from blocking the recording.
  const int fd = ::open(transcript.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The open descriptor is examined, not the path, so the file checked is the one written to. A
  // FIFO that has a reader does open, and is refused here.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL, "not a regular file"));
  std::string out;
  // Size zero covers both a file just created and an empty one already there. The heading goes
  // into the same buffer as the first piece.
  if (st.st_size == 0) {
    out = fmt::format("# {} {}\n\n", heading_word(language), timefmt::local(clock.wall_now(), "%Y-%m-%d %H:%M"));
  }
  out += piece_lines::line(label, text);
  return write_all(fd, out);
}

std::expected<void, IoError> prepend_frontmatter(const fs::path& transcript, std::uint32_t duration_seconds,
                                                 const std::optional<sessions::ChecklistResult>& checklist,
                                                 std::string_view title_source) {
  std::lock_guard guard(path_lock(transcript));
  auto text = TRY(read_for_rewrite(transcript));
  const auto block = frontmatter::find_block(text);
  // The body is a view into text, which must stay alive until out is built. Without a complete
  // block the whole text is kept as the body, an unclosed opening marker included.
  const std::string_view body = block ? block->body : std::string_view(text);

  std::string out = fmt::format("---\nduration: {}\ntitle_source: {}\n", duration_seconds, title_source);
  if (checklist) {
    out += fmt::format("checklist_name: \"{}\"\nchecklist_items:\n", checklist->name);
    for (const auto& item : checklist->items) out += fmt::format("- [{}] {}\n", item.checked ? 'x' : ' ', item.text);
  }
  out += "---\n";
  out += body;
  return write_atomic(transcript, out, kTempExtension);
}

std::expected<void, IoError> upsert_frontmatter_field(const fs::path& transcript, std::string_view key,
                                                      std::string_view value) {
  std::lock_guard guard(path_lock(transcript));
  auto text = TRY(read_for_rewrite(transcript));
  const std::string new_line = fmt::format("{}: {}", key, value);
  std::string out;
  if (const auto block = frontmatter::find_block(text)) {
    auto lines = text::split_lines(block->inner);
    bool replaced = false;
    for (auto& line : lines) {
      const std::string_view rest = text::trim_start(line);
      // The colon must follow the key directly, so "title" does not match "title_source: x".
      // Indented lines match too, and if the key occurs twice both lines get the new value.
      if (rest.starts_with(key) && rest.substr(key.size()).starts_with(':')) {
        line = new_line;
        replaced = true;
      }
    }
    if (!replaced) lines.push_back(new_line);
    // No newline is added here: the first of the split lines is what follows the opening marker on
    // its own line, and the loop ends it.
    out = "---";
    for (const auto line : lines) {
      out += line;
      out += '\n';
    }
    // The closing marker and everything after it stay byte for byte.
    out += block->after.substr(1);
  } else if (frontmatter::opens_block(text)) {
    // With no closing marker there is no telling where the fields end. The same text is written
    // back and the call succeeds without storing the field.
    out = text;
  } else {
    out = fmt::format("---\n{}\n---\n{}", new_line, text);
  }
  return write_atomic(transcript, out, kTempExtension);
}

std::expected<void, IoError> write_upgrade_markdown(const fs::path& folder, std::string_view session_id,
                                                    const UpgradeDocument& d, std::string_view transcript) {
  // The id becomes part of a file name, so it is checked before any path is built; a separator or
  // ".." could lead outside the folder.
  if (!sessions::is_valid_session_id(session_id))
    return std::unexpected(IoError::from_errno(EINVAL, std::string(sessions::kInvalidSessionId)));
  std::string out = fmt::format("---\nstatus: complete\nmodel: {}\nregion: {}\n", d.model, d.region);
  // Unknown values leave out their line altogether, so a missing count can be told from a count of
  // 0.
  if (d.started_at) out += fmt::format("started_at: {}\n", *d.started_at);
  if (d.completed_at) out += fmt::format("completed_at: {}\n", *d.completed_at);
  if (d.prompt_tokens) out += fmt::format("prompt_tokens: {}\n", *d.prompt_tokens);
  if (d.output_tokens) out += fmt::format("output_tokens: {}\n", *d.output_tokens);
  if (d.total_tokens) out += fmt::format("total_tokens: {}\n", *d.total_tokens);
  if (d.model_version) out += fmt::format("model_version: {}\n", *d.model_version);
  out += "---\n";
  out += transcript;
  // "Hi" becomes "Hi\n", "Hi\n" stays as it is, and an empty transcript leaves a body of one
  // newline.
  if (transcript.empty() || !transcript.ends_with('\n')) out += '\n';
  return write_atomic(folder / fmt::format("{}_upgrade.md", session_id), out, kTempExtension);
}

// The result is a view into the given text and is valid only as long as that text is.
std::optional<std::string_view> upgrade_body(std::string_view text) {
  if (!frontmatter::opens_block(text)) return text;
  if (const auto block = frontmatter::find_block(text)) return block->body;
  return std::nullopt;
}

std::optional<std::string> read_upgrade_body(const fs::path& folder, std::string_view session_id) {
  if (!sessions::is_valid_session_id(session_id)) return std::nullopt;
  auto text = files::read_text_within(folder, folder / fmt::format("{}_upgrade.md", session_id));
  if (!text) return std::nullopt;
  auto body = upgrade_body(*text);
  if (!body) return std::nullopt;
  // Copied because the body points into the local text, which ends with this call.
  return std::string(*body);
}

}  // namespace parlix::session_files
