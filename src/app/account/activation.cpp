/*
 * Reads, marks and resets the first-steps flags through account::send, turning its errors into
 * text. One table ties each JSON name to its struct field and drives both writing and parsing.
 * Marker runs the same mark call on its pool, where the outcome ends up in the log and in an event
 * instead of with the caller.
 */
#include "app/account/activation.h"

#include <array>

#include "app/account/account_service.h"
#include "base/log.h"

namespace parlix::activation {
namespace {

struct Flag {
  std::string_view name;
  bool ActivationStatus::*member;
};

// A new flag needs a row here as well as a field in ActivationStatus; without the row it is
// neither written by to_json nor read by parse_status.
constexpr std::array<Flag, 5> kFlags = {{
    {"tried_inline_dictation", &ActivationStatus::tried_inline_dictation},
    {"tried_recording", &ActivationStatus::tried_recording},
    {"tried_upload", &ActivationStatus::tried_upload},
    {"tried_summary", &ActivationStatus::tried_summary},
    {"dismissed", &ActivationStatus::dismissed},
}};

// The identifier goes into the path unescaped, which suits the hex digits that account_id()
// produces.
std::string progress_path(std::string_view account_id) { return "/api/activation/" + std::string(account_id); }

}  // namespace

json::Json to_json(const ActivationStatus& status) {
  json::Json out = json::Json::object();
  for (const auto& flag : kFlags) out[std::string(flag.name)] = status.*flag.member;
  return out;
}

// For example, {"tried_upload":true,"x":1} sets one flag and ignores x, while {"dismissed":1}
// fails because 1 is a number.
std::expected<ActivationStatus, std::string> parse_status(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) return std::unexpected("expected an object");
  ActivationStatus status;
  for (const auto& flag : kFlags) {
    const auto it = parsed->find(flag.name);
    if (it == parsed->end()) continue;
    if (!it->is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", flag.name));
    status.*flag.member = it->get<bool>();
  }
  return status;
}

std::expected<void, std::string> mark_activation(const credentials::Credentials& store, std::string_view account_id,
                                                 std::string_view feature, std::stop_token stop) {
  json::Json body = json::Json::object();
  body["feature"] = std::string(feature);
  auto sent = account::send(store, {http::Method::post, progress_path(account_id) + "/mark", body}, std::move(stop));
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == account::AccountError::Kind::status) return std::unexpected("activation mark error: " + e.message);
    // This text stays without a prefix because Marker compares it with kMissingCredential to
    // recognise a missing credential.
    return std::unexpected(e.message);
  }
  return {};
}

std::expected<ActivationStatus, std::string> get_activation_status(const credentials::Credentials& store,
                                                                   std::stop_token stop) {
  // A fresh user without an account secret has tried nothing; that is not an error.
  const auto secret = account::account_secret(store);
  // A store that cannot be read is treated like an empty one here.
  if (!secret || secret->empty()) return ActivationStatus{};
  auto sent =
      account::send(store, {http::Method::get, progress_path(account::account_id()), std::nullopt}, std::move(stop));
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == account::AccountError::Kind::status) return std::unexpected("activation GET error: " + e.message);
    // send() reads the secret again, so it can be gone by now although the check above found it;
    // the answer is the same.
    if (e.kind == account::AccountError::Kind::missing_credential) return ActivationStatus{};
    return std::unexpected(e.message);
  }
  auto status = parse_status(sent->body);
  if (!status) return std::unexpected("activation parse error: " + status.error());
  return *status;
}

// Unlike the status query, a missing secret is an error here, since nothing was reset.
std::expected<void, std::string> reset_activation(const credentials::Credentials& store, std::stop_token stop) {
  auto sent = account::send(store, {http::Method::post, progress_path(account::account_id()) + "/reset", std::nullopt},
                            std::move(stop));
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == account::AccountError::Kind::status) return std::unexpected("activation reset error: " + e.message);
    return std::unexpected(e.message);
  }
  return {};
}

Marker::Marker(credentials::Credentials store) : store_(std::move(store)), pool_(8) {}

Marker::~Marker() = default;

void Marker::spawn_mark_activation(std::string_view feature_key) {
  if (stop_.stop_requested()) return;
  // The key is copied because the caller's view may end before the task runs. Capturing this is
  // sound because pool_ is destroyed before the other members.
  pool_.spawn([this, id = account::account_id(), key = std::string(feature_key)] {
    const auto marked = mark_activation(store_, id, key, stop_.get_token());
    // Cut off by the shutdown: nobody is left to tell.
    if (stop_.stop_requested()) return;
    const bool missing = !marked && marked.error() == account::kMissingCredential;
    // exchange returns the earlier value, so the first missing credential is logged and later ones
    // are not. Other failures stop at !missing, leave the flag alone and are logged each time.
    if (!marked && (!missing || !told_missing_.exchange(true)))
      log::line("activation", "background mark '{}' failed: {}", key, marked.error());
    if (auto* app = app_.load()) app->emit("activation-updated", key);
  });
}

}  // namespace parlix::activation
