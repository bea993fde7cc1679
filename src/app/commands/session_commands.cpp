#include "app/commands/session_commands.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "app/session_audio.h"
#include "base/json_fields.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/try.h"
#include "jobs/session_rename.h"
#include "library/choosers.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/session_id.h"
#include "library/session_library.h"
#include "library/sessions.h"

namespace parlix::app::commands {
namespace {

namespace fs = std::filesystem;

struct RenameParams {
  std::string id;
  std::string new_title;
};

std::string lossy_utf8(const std::string& bytes) {
  return json::parse_strict(json::dump(json::Json(bytes))).value_or(json::Json("")).get<std::string>();
}

CommandResult get_storage_path(const CommandContext& c) {
  auto folder = TRY(storage_folder(c));
  return lossy_utf8(folder.string());
}

CommandResult pick_folder(const CommandContext& c, const std::string& current) {
  auto chosen = TRY(choosers::pick_folder(*c.platform.file_chooser, current));
  if (!chosen) return nullptr;
  return *chosen;
}

// Refused for the session a recording still records or finishes: its files are still being
// written, and its own title step would split it.
constexpr std::string_view kLiveRename = "This session is still being recorded or saved — rename it once it is saved";
constexpr std::string_view kLiveDelete = "This session is still being recorded or saved — delete it once it is saved";

// Asked under the folder's session ids lock, under which a recording gives its session up.
bool is_live(const CommandContext& c, std::string_view id) { return c.recording && c.recording->is_live(id); }

// Which records of the list get_sessions answers: from `offset` (newest first), at most `limit`.
struct ListPart {
  std::size_t offset = 0;
  std::optional<std::size_t> limit;
};

ArgResult<ListPart> list_part(const CommandArgs& args) {
  ListPart part;
  const auto& given = args.json();
  if (!given.is_object()) return part;
  if (given.contains("offset")) part.offset = TRY(args.u32("offset"));
  if (given.contains("limit")) part.limit = TRY(args.u32("limit"));
  return part;
}

CommandResult get_sessions(const CommandContext& c, const ListPart& part) {
  auto folder = TRY(storage_folder(c));
  if (auto made = session_files::ensure_storage_dir(folder); !made) return std::unexpected(made.error().message());
  // The records' kept texts, joined: ten thousand sessions are some megabytes, written out again
  // only where a record changed. A later part of a list continues the list made last, as the
  // page reads a long list in parts one after the other.
  auto texts = part.offset > 0 ? c.library->last_texts(folder) : nullptr;
  if (!texts) texts = c.library->scan_texts(folder);
  const auto& records = *texts->records;
  const std::size_t begin = std::min(part.offset, records.size());
  const std::size_t end = part.limit ? begin + std::min(*part.limit, records.size() - begin) : records.size();
  const auto live = [&](std::size_t i) { return is_live(c, records[i].id); };
  const bool any_live =
      c.recording && c.recording->has_live_session() && std::ranges::any_of(std::views::iota(begin, end), live);
  if (!any_live && begin == 0 && end == records.size()) return json::raw(texts->joined);
  json::LinesArray list;
  if (end > begin) list.reserve(texts->spans[end - 1].first + texts->spans[end - 1].second - texts->spans[begin].first);
  for (std::size_t i = begin; i < end; ++i) {
    if (!any_live || !live(i)) {
      list.add(texts->json(i));
      continue;
    }
    // The page offers no rename or delete for it.
    auto row = sessions::to_json(records[i]);
    row["live"] = true;
    list.add(json::dump(row));
  }
  return json::raw(std::move(list).take());
}

// The filter of the window commands: `query`, `from` and `to`, each optional.
ArgResult<sessions::ListFilter> list_filter(const CommandArgs& args) {
  sessions::ListFilter filter;
  if (!args.json().is_object()) return filter;
  filter.query = TRY(args.optional_text("query")).value_or(std::string());
  for (const auto& [key, bound] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    *bound = TRY(args.optional_text(key)).value_or(std::string());
    if (!bound->empty() && !sessions::is_day(*bound))
      return std::unexpected(args.invalid_args(key, json_fields::invalid_value(args.json()[key], "a day YYYY-MM-DD")));
  }
  return filter;
}

struct RowsParams {
  std::size_t offset = 0;
  std::size_t limit = 0;
  sessions::ListFilter filter;
};

// A reply of at most this many rows keeps each call short, whatever the page asks.
constexpr std::uint32_t kMostRows = 1000;

ArgResult<RowsParams> rows_params(const CommandArgs& args) {
  RowsParams p;
  p.offset = TRY(args.u32("offset"));
  const std::uint32_t limit = TRY(args.u32("limit"));
  if (limit > kMostRows)
    return std::unexpected(
        args.invalid_args("limit", json_fields::invalid_value(args.json()["limit"], "at most 1000")));
  p.limit = limit;
  p.filter = TRY(list_filter(args));
  return p;
}

// A row as get_sessions answers it: the live recording's row says so.
json::Json row_json(const CommandContext& c, const sessions::SessionSummary& record) {
  auto row = sessions::to_json(record);
  if (is_live(c, record.id)) row["live"] = true;
  return row;
}

CommandResult get_session_shape(const CommandContext& c, const sessions::ListFilter& filter) {
  auto folder = TRY(storage_folder(c));
  const auto shape = c.library->shape(folder, filter);
  // Asked for another text meanwhile: the asker has moved on, or asks again.
  if (shape.superseded) return json::Json{{"generation", shape.generation}, {"superseded", true}};
  json::Json days = json::Json::array();
  for (const auto& d : shape.days) days.push_back(json::Json{{"count", d.count}, {"day", d.day}});
  return json::Json{{"days", std::move(days)}, {"generation", shape.generation}, {"total", shape.total}};
}

CommandResult get_session_rows(const CommandContext& c, const RowsParams& p) {
  auto folder = TRY(storage_folder(c));
  const auto rows = c.library->rows(folder, p.filter, p.offset, p.limit);
  json::Json list = json::Json::array();
  for (const auto& record : rows.rows) list.push_back(row_json(c, record));
  return json::Json{{"generation", rows.generation}, {"more", rows.more}, {"rows", std::move(list)}};
}

CommandResult get_session_row(const CommandContext& c, const std::string& id) {
  if (!sessions::is_valid_session_id(id)) return std::unexpected(std::string(sessions::kInvalidSessionId));
  auto folder = TRY(storage_folder(c));
  const auto record = c.library->row(folder, id);
  if (!record) return nullptr;
  return row_json(c, *record);
}

CommandResult search_sessions(const CommandContext& c, const std::string& query) {
  auto folder = TRY(storage_folder(c));
  return c.library->search(folder, query);
}

CommandResult get_session_detail(const CommandContext& c, const std::string& id) {
  if (!sessions::is_valid_session_id(id)) return std::unexpected(std::string(sessions::kInvalidSessionId));
  auto folder = TRY(storage_folder(c));
  auto detail = TRY(sessions::load_session_detail(folder, id));
  return sessions::to_json(detail);
}

CommandResult rename_session(const CommandContext& c, const RenameParams& p) {
  auto folder = TRY(storage_folder(c));
  const jobs::SessionJobs session_jobs{c.summary_queue, c.upgrade_queue};
  std::unique_lock ids_lock(sessions::session_ids_lock(folder));
  if (is_live(c, p.id)) return std::unexpected(std::string(kLiveRename));
  auto renamed = TRY(jobs::rename_session(session_jobs, folder, p.id, p.new_title, "manual"));
  ids_lock.unlock();
  if (c.app) jobs::emit_moved_upgrades(*c.app, session_jobs, renamed);
  return json::Json{{"id", renamed.id}};
}

CommandResult delete_session(const CommandContext& c, const std::string& id) {
  if (!sessions::is_valid_session_id(id)) return std::unexpected(std::string(sessions::kInvalidSessionId));
  auto folder = TRY(storage_folder(c));
  // The transcript goes last: a file that stays keeps the session listed, as its error says.
  std::vector<std::string> names;
  for (const auto ext : session_files::kAudioExtensions) names.push_back(fmt::format("{}.{}", id, ext));
  names.insert(names.end(), {id + "_upgrade.md", id + "_summary.md", id + ".md"});
  // A background fill or a job's write into the session's files happens under this lock, so it
  // lands wholly before the removal (and is removed) or finds the session gone afterwards.
  std::lock_guard ids_lock(sessions::session_ids_lock(folder));
  if (is_live(c, id)) return std::unexpected(std::string(kLiveDelete));
  // Its jobs go first, so one that ends from now on finds itself gone and writes nothing.
  if (c.summary_queue && jobs::same_folder(c.summary_queue->dir(), folder)) c.summary_queue->remove_session(id);
  if (c.upgrade_queue && jobs::same_folder(c.upgrade_queue->dir(), folder))
    for (const auto& job : c.upgrade_queue->remove_session(id)) log::line("sessions", "upgrade {} dropped", job);
  // A file that is not there is no failure; one that is there and stays is.
  for (const auto& name : names) {
    std::error_code ec;
    if (!fs::remove(folder / name, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(fmt::format("could not delete {}: {}", (folder / name).string(), ec.message()));
  }
  return nullptr;
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

CommandResult show_in_folder(const CommandContext& c, const std::string& path) {
  auto file = TRY(confine_to_storage(c, path));
  TRY(c.platform.file_reveal->reveal(file));
  return nullptr;
}

CommandResult get_audio_url(const CommandContext& c, const std::string& path) {
  auto file = TRY(confine_to_storage(c, path));
  if (c.audio_base_url.empty()) return std::unexpected(std::string("the session-audio server is not running"));
  return session_audio::file_url(c.audio_base_url, file.string());
}

}  // namespace

std::expected<fs::path, std::string> storage_folder(const CommandContext& c) {
  auto loaded = c.settings_file().load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  return session_files::get_storage_dir(loaded->storage_path);
}

std::expected<fs::path, std::string> confine_to_storage(const CommandContext& c, const std::string& path) {
  // A NUL would end the path early wherever it is passed on; such a path names no file here.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("Access denied"));
  // A relative path would be taken from wherever the process happens to run.
  if (!fs::path(path).is_absolute()) return std::unexpected(std::string("Access denied"));
  auto folder = TRY(storage_folder(c));
  std::error_code ec;
  fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) canonical_folder = fs::weakly_canonical(folder, ec);
  // Inside or outside is decided on the resolved path, and a path outside gets one answer
  // whether or not it exists, so the answer tells nothing about the rest of the machine.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // The folder itself is no file of a session.
  const fs::path below = resolved.lexically_relative(canonical_folder);
  if (ec || !lies_inside(resolved, canonical_folder) || below.empty() || below == ".")
    return std::unexpected(std::string("Access denied"));
  const auto status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) return std::unexpected(fmt::format("File not found: {}", text::excerpt(path)));
  return resolved;
}

void prepare_session_list(const CommandContext& c) {
  // A folder that is not there yet is made by the page's own ask, not by a background task.
  const auto folder = storage_folder(c);
  std::error_code ec;
  if (!folder || !c.library || !fs::is_directory(*folder, ec)) return;
  // The first screen only: the folder's names and the first rows' files, not the whole list.
  const auto shape = c.library->shape(*folder, {});
  c.library->rows(*folder, {}, 0, sessions::ListWindow::kFirstRows);
  log::line("SESSIONS", "{} sessions listed ahead of the page", shape.total);
}

void register_session_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  d.add<NoArgs>("get_storage_path", no_args, [c](NoArgs) { return get_storage_path(*c); });
  d.add<TextArg>("pick_folder", text_arg("current"), [c](const TextArg& p) { return pick_folder(*c, p.value); });
  d.add<ListPart>("get_sessions", list_part, [c](const ListPart& p) { return get_sessions(*c, p); });
  d.add<sessions::ListFilter>("get_session_shape", list_filter,
                              [c](const sessions::ListFilter& f) { return get_session_shape(*c, f); });
  d.add<RowsParams>("get_session_rows", rows_params, [c](const RowsParams& p) { return get_session_rows(*c, p); });
  d.add<TextArg>("get_session_row", text_arg("id"), [c](const TextArg& p) { return get_session_row(*c, p.value); });
  d.add<TextArg>("search_sessions", text_arg("query"), [c](const TextArg& p) { return search_sessions(*c, p.value); });
  d.add<TextArg>("get_session_detail", text_arg("id"),
                 [c](const TextArg& p) { return get_session_detail(*c, p.value); });
  d.add<RenameParams>(
      "rename_session",
      [](const CommandArgs& args) -> ArgResult<RenameParams> {
        auto id = TRY(args.text("id"));
        auto title = TRY(args.text("newTitle"));
        return RenameParams{std::move(id), std::move(title)};
      },
      [c](const RenameParams& p) { return rename_session(*c, p); });
  d.add<TextArg>("delete_session", text_arg("id"), [c](const TextArg& p) { return delete_session(*c, p.value); });
  d.add<TextArg>("show_in_folder", text_arg("path"), [c](const TextArg& p) { return show_in_folder(*c, p.value); });
  d.add<TextArg>("get_audio_url", text_arg("path"), [c](const TextArg& p) { return get_audio_url(*c, p.value); });
}

}  // namespace parlix::app::commands
