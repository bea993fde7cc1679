#include "library/list_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"

namespace parlix::list_file {
namespace fs = std::filesystem;

namespace {

// The document at `path`, nothing when the name is free, or why it cannot be taken for the list.
std::expected<std::optional<json::Json>, std::string> held(const fs::path& path, const ShapeCheck& check) {
  struct stat st {};
  // Only a name that is truly absent is free; a dangling link or an unreachable folder is not.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error().message());
  auto doc = json::parse_strict(*text);
  if (!doc) return std::unexpected(doc.error().to_string());
  TRY(check(*doc));
  return std::move(*doc);
}

// Why the file at `path` may not be replaced, or nothing when it is absent or holds a list.
std::expected<void, std::string> replaceable(const fs::path& path, const ShapeCheck& check) {
  // A file the user made read-only is kept so, even for a process that may write anywhere.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0))
    return std::unexpected(IoError::from_errno(EACCES).message());
  if (auto doc = held(path, check); !doc) return std::unexpected(doc.error());
  return {};
}

constexpr std::string_view kTempExtension = "json.tmp";

}  // namespace

std::expected<std::string, IoError> read_text(const fs::path& path) {
  return files::read_text_at_most(path, kMaxListBytes);
}

std::expected<json::Json, std::string> load(const fs::path& path, const ShapeCheck& check) {
  auto doc = held(path, check);
  if (!doc)
    return std::unexpected(fmt::format("{} could not be read and was left as it is: {}", path.string(), doc.error()));
  if (!*doc) return json::Json::array();
  return std::move(**doc);
}

std::expected<void, std::string> save(const fs::path& path, std::string_view text, const ShapeCheck& check) {
  std::lock_guard guard(files::path_lock(path));
  if (auto free = replaceable(path, check); !free)
    return std::unexpected(fmt::format("{} was not replaced: {}", path.string(), free.error()));
  // A list the next read would refuse is not written: the one there stays readable.
  if (text.size() > kMaxListBytes) {
    return std::unexpected(fmt::format("{} was not saved: the list takes {} bytes, more than the {} a list may have",
                                       path.string(), text.size(), kMaxListBytes));
  }
  if (auto written = files::write_atomic(path, text, kTempExtension); !written)
    return std::unexpected(fmt::format("{} was not saved: {}", path.string(), written.error().message()));
  return {};
}

void remove_leftover_saves(const fs::path& storage_folder) {
  for (const auto name : {kDictionaryName, kChecklistsName}) {
    const fs::path path = storage_folder / name;
    // Under the file's lock, which a save holds from its temporary file's start to the rename.
    std::lock_guard guard(files::path_lock(path));
    ::unlink(files::temp_sibling(path, kTempExtension).c_str());
  }
}

}  // namespace parlix::list_file
