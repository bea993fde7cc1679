/*
 * Finishes the transcription of pieces left by earlier recordings, on one worker thread that
 * sleeps until it is nudged. A run gathers the remembered folders and the current one, keeps those
 * that hold pieces, skips sessions claimed by a live recording and hands the rest over to be
 * finished. Folders found empty are then dropped from the record on disk. One mutex guards that
 * record, and another guards the flags shared by the worker, the nudges and the waiters.
 */
#include "recording/kept_pieces.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "library/dictionary_words.h"
#include "library/session_files.h"
#include "recording/meeting_recording.h"
#include "recording/piece_transcriber.h"
#include "speech/transcription_endpoint.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

// Two spellings of one folder count once; no trailing separator, as the storage folder is
// written everywhere else.
fs::path as_folder(const fs::path& p) {
  // "/a/b/../c/" becomes "/a/c/" and then "/a/c". A bare root has no relative path and stays as it
  // is. The work is purely on the text, so a symbolic link and its target count as two folders.
  fs::path normal = p.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Only the argument is normalised; the list must already hold folders that went through as_folder.
bool contains(const std::vector<fs::path>& folders, const fs::path& folder) {
  return std::ranges::find(folders, as_folder(folder)) != folders.end();
}

bool holds_kept_pieces(const fs::path& folder) {
  // With the error code, a folder that is missing or cannot be examined counts as holding nothing
  // instead of throwing.
  std::error_code ec;
  return fs::is_directory(owed_pieces_folder(folder), ec);
}

}  // namespace

fs::path kept_folders_record(const settings::SettingsFile& settings) {
  return settings.settings_path().parent_path() / "owed-pieces-folders.json";
}

KeptPieces::KeptPieces(Services services)
    : services_(std::move(services)), record_(kept_folders_record(*services_.settings)) {
  // Started in the constructor body, when every member the thread uses has been built. It does no
  // work before the first nudge.
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

KeptPieces::~KeptPieces() { stop(); }

// Takes no lock itself: callers hold record_mutex_. A missing, unreadable or malformed record
// gives an empty list.
std::vector<fs::path> KeptPieces::remembered() const {
  std::vector<fs::path> folders;
  auto text = files::read_text(record_);
  if (!text) return folders;
  auto record = json_fields::parse_object(*text);
  if (!record) {
    log::line("REC", "Ignoring unreadable {}: {}", record_.string(), record.error());
    return folders;
  }
  auto listed = json_fields::string_list(*record, "folders");
  if (!listed) return folders;
  for (const auto& folder : *listed)
    if (!folder.empty() && !contains(folders, folder)) folders.push_back(as_folder(folder));
  return folders;
}

session_files::SessionIdClaims::Claim KeptPieces::own(const fs::path& storage_folder, std::string session_id) {
  // The folder is recorded before the session is claimed, so it is on disk before the caller gets
  // its claim.
  remember(storage_folder);
  return recording_.hold(std::move(session_id));
}

void KeptPieces::remember(const fs::path& storage_folder) {
  // Held from reading to writing: otherwise two changes at once could both start from the old
  // list, and the later write would lose the other's folder.
  std::lock_guard lock(record_mutex_);
  auto folders = remembered();
  if (contains(folders, storage_folder)) return;
  folders.push_back(as_folder(storage_folder));
  json::Json list = json::Json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  std::error_code ec;
  // The error is ignored here because a folder that could not be created makes the write below
  // fail, and that is logged.
  fs::create_directories(record_.parent_path(), ec);
  if (auto written = files::write_atomic(record_, json::dump(json::Json{{"folders", list}}), "json.tmp"); !written)
    log::line("REC", "Could not remember the storage folder {}: {}", storage_folder.string(),
              written.error().message());
}

std::vector<fs::path> KeptPieces::folders() const {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(record_mutex_);
    folders = remembered();
  }
  if (auto s = services_.settings->load_settings()) {
    const auto current = session_files::get_storage_dir(s->storage_path);
    if (!contains(folders, current)) folders.push_back(as_folder(current));
  }
  return folders;
}

// A remembered folder that is not the current one and holds no kept piece is forgotten: no
// recording keeps pieces there any more, as the folder cannot change while one is live.
void KeptPieces::forget_empty(const std::vector<fs::path>& looked_in) {
  std::lock_guard lock(record_mutex_);
  // Read afresh, since a recording may have added its folder during the run. Such a folder is not
  // in `looked_in`, so it stays.
  const auto before = remembered();
  std::optional<fs::path> current;
  if (auto s = services_.settings->load_settings())
    current = as_folder(session_files::get_storage_dir(s->storage_path));
  std::vector<fs::path> kept;
  for (const auto& folder : before) {
    const bool empty = contains(looked_in, folder) && folder != current && !holds_kept_pieces(folder);
    if (!empty) kept.push_back(folder);
  }
  // Folders are only ever removed here, so an equal count means an unchanged list and no write is
  // needed.
  if (kept.size() == before.size()) return;
  json::Json list = json::Json::array();
  for (const auto& folder : kept) list.push_back(folder.string());
  (void)files::write_atomic(record_, json::dump(json::Json{{"folders", list}}), "json.tmp");
}

void KeptPieces::nudge() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // A flag, not a count: three nudges during one run lead to a single further run.
  asked_ = true;
  changed_.notify_all();
}

void KeptPieces::stop() {
  {
    // The lock must be gone before the join, because the worker takes the same mutex to finish.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

bool KeptPieces::wait_idle(std::size_t runs, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `runs_` counts from construction, so a caller waiting for one more run passes the earlier
  // total plus one.
  return changed_.wait_for(lock, timeout, [&] { return runs_ >= runs && !asked_ && !running_; });
}

void KeptPieces::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The stop token wakes this wait as well, so stopping needs no notification of its own.
      changed_.wait(lock, stop, [&] { return asked_; });
      if (stop.stop_requested()) break;
      // Cleared before the run, not after it: a nudge that arrives meanwhile sets it again and is
      // not lost.
      asked_ = false;
      running_ = true;
    }
    run_once(stop);
    std::lock_guard lock(mutex_);
    running_ = false;
    ++runs_;
    changed_.notify_all();
  }
  // Drops a request that will no longer be served; otherwise wait_idle would wait for it until its
  // timeout.
  std::lock_guard lock(mutex_);
  running_ = false;
  asked_ = false;
  changed_.notify_all();
}

void KeptPieces::run_once(std::stop_token stop) {
  const auto folders = this->folders();
  std::vector<fs::path> with_pieces;
  for (const auto& folder : folders)
    if (holds_kept_pieces(folder)) with_pieces.push_back(folder);
  // With nothing to send, neither the endpoint nor credentials are needed, and only the record is
  // tidied.
  if (with_pieces.empty()) return forget_empty(folders);
  auto s = services_.settings->load_settings();
  // Without settings there is no endpoint to choose; the pieces stay for a later nudge.
  if (!s) return;
  auto endpoint = transcription::transcription_endpoint(*s, services_.settings->credentials());
  if (!has_credentials(endpoint)) {
    log::line("REC", "No transcription credentials — owed chunks wait");
    return;
  }
  for (const auto& folder : with_pieces) {
    if (stop.stop_requested()) return;
    auto ids = find_kept_sessions(folder);
    // The claim is checked for each folder just before its sessions are handed over, not once at
    // the start of the run.
    std::erase_if(ids, [&](const std::string& id) { return recording_.holds(id); });
    if (ids.empty()) continue;
    log::line("REC", "{} session(s) with owed chunks in {}", ids.size(), folder.string());
    // The endpoint and language are those loaded at the start of the run, while the dictionary is
    // read from each folder.
    finish_kept_pieces({.storage_folder = folder,
                        .endpoint = endpoint,
                        .dictionary = dictionary::load_words(folder),
                        .language = s->language,
                        .app = services_.app,
                        .clock = services_.clock,
                        .piece_timeout = services_.piece_timeout},
                       ids, stop);
  }
  // Done last, so a folder emptied by this very run is forgotten at once. A stopped run leaves the
  // record as it was.
  if (!stop.stop_requested()) forget_empty(folders);
}

}  // namespace parlix::recording
