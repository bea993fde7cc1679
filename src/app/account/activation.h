#pragma once
// First-steps progress: which features the user has tried once, held by the account service
// under this installation's identifier. The core keeps no copy; every query asks the service.
#include <atomic>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task_pool.h"
#include "library/credentials.h"
#include "platform/app_handle.h"

namespace parlix::activation {

struct ActivationStatus {
  bool tried_inline_dictation = false;
  bool tried_recording = false;
  bool tried_upload = false;
  bool tried_summary = false;
  bool dismissed = false;

  bool operator==(const ActivationStatus&) const = default;
};

json::Json to_json(const ActivationStatus& status);

// The service's reply: an object whose known members are booleans; absent members are false,
// unknown ones ignored. A duplicate member, a non-boolean value or trailing text is an error.
std::expected<ActivationStatus, std::string> parse_status(std::string_view body);

// Each operation's error is the complete text the caller reports.
std::expected<void, std::string> mark_activation(const credentials::Credentials& store, std::string_view account_id,
                                                 std::string_view feature, std::stop_token stop = {});
// Without a stored secret: every flag false and nothing sent.
std::expected<ActivationStatus, std::string> get_activation_status(const credentials::Credentials& store,
                                                                   std::stop_token stop = {});
std::expected<void, std::string> reset_activation(const credentials::Credentials& store, std::stop_token stop = {});

// Background marks: each runs on its own task, logs a failure and then, once the application
// handle is set, emits "activation-updated" with its key whatever the outcome. The caller
// never waits and never sees a failure.
class Marker {
 public:
  explicit Marker(credentials::Credentials store);
  ~Marker();  // waits for the marks still in flight (each ends within the request time-out, or at once after stop())

  // Set once, at the start of the setup step; no event is emitted before.
  void set_app_handle(platform::AppHandle* app) { app_.store(app); }
  platform::AppHandle* app_handle() const { return app_.load(); }

  void spawn_mark_activation(std::string_view feature_key);
  // Cancels the marks in flight (their requests end at once) and drops those asked later.
  void stop() { stop_.request_stop(); }

 private:
  credentials::Credentials store_;
  std::atomic<platform::AppHandle*> app_{nullptr};
  std::stop_source stop_;
  // Without an account credential every mark fails alike: the log says so once.
  std::atomic<bool> told_missing_{false};
  TaskPool pool_;  // last: its end waits for the marks, which use the members above
};

}  // namespace parlix::activation
