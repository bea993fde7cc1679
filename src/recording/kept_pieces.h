#pragma once
// The pieces earlier recordings kept because their texts were still owed, finished in the
// background wherever they are: at start, when a key is stored and after a transcription
// succeeds, so a start without credentials (a keyring still locked, a key stored later) or with
// the network down does not leave them for good. A recording's pieces are kept in the storage
// folder it started in, which may no longer be the current one: every folder a recording
// started in is remembered in a small record beside the settings until it holds no kept piece
// any more, and each run looks in all of them and in the current one.
//
// A run leaves alone the sessions whose recording thread still runs (`own`), sends each copy
// with the endpoint a recording would choose (none without credentials: the copies wait) and
// puts its text in place of its marker under the session's current id; a session gone by then
// has its copies removed unsent. The salvage of a killed run's sessions
// (`session_salvage.cpp`, a start-up task) asks for the first run; the core asks again when a
// key is stored (`CommandContext::credentials_stored`) and after each transcription that
// succeeds (it listens to `transcription` and `ptt-result`).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "library/session_id_claims.h"
#include "library/settings_file.h"
#include "platform/app_handle.h"

namespace parlix::recording {

// <folder of the settings file>/owed-pieces-folders.json
std::filesystem::path kept_folders_record(const settings::SettingsFile& settings);

class KeptPieces {
 public:
  struct Services {
    std::shared_ptr<const settings::SettingsFile> settings;
    std::shared_ptr<platform::AppHandle> app;
    Clock* clock = nullptr;
    std::chrono::milliseconds piece_timeout{120000};
  };

  explicit KeptPieces(Services services);
  // Stops a run (its request is cancelled, what is left stays kept) and waits for it.
  ~KeptPieces();
  KeptPieces(const KeptPieces&) = delete;
  KeptPieces& operator=(const KeptPieces&) = delete;

  // A recording starts in the folder: its pieces may be kept there, so the folder is
  // remembered; and until the claim is dropped (its thread has ended) the session's kept
  // pieces are its own worker's, which no run touches.
  session_files::SessionIdClaims::Claim own(const std::filesystem::path& storage_folder, std::string session_id);
  // The folders looked in: the remembered ones, then the current storage folder.
  std::vector<std::filesystem::path> folders() const;
  // Finishes what is kept now, on a thread of its own; asked while a run goes, the run looks
  // once more when it is done. Without transcription credentials nothing is sent.
  void nudge();
  // Ends the run and refuses further ones (shutdown).
  void stop();
  // For tests: waits until at least `runs` runs have ended since the start and no run goes or
  // is asked for; false when the time ran out.
  bool wait_idle(std::size_t runs, std::chrono::milliseconds timeout);

 private:
  void run(std::stop_token stop);
  void run_once(std::stop_token stop);
  std::vector<std::filesystem::path> remembered() const;
  void remember(const std::filesystem::path& storage_folder);
  void forget_empty(const std::vector<std::filesystem::path>& looked_in);

  Services services_;
  std::filesystem::path record_;
  mutable std::mutex record_mutex_;
  session_files::SessionIdClaims recording_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool asked_ = false;
  bool running_ = false;
  bool stopped_ = false;
  std::size_t runs_ = 0;
  std::jthread worker_;
};

}  // namespace parlix::recording
