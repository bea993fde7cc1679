/*
 * Picks where speech-to-text requests go and with which credentials. One check of the relay switch
 * and its stored token decides first; when it yields a token the vendor settings other than the
 * model are ignored, and otherwise the vendor's endpoint is built from the settings. Nothing is
 * cached, so a changed setting or token takes effect at the next call.
 */
#include "speech/transcription_endpoint.h"

#include <atomic>

#include "base/log.h"

namespace parlix::transcription {
namespace {

std::optional<std::string> stored_relay_token(const credentials::Credentials& store) {
  auto token = store.get_key(credentials::aig_token);
  // An empty stored value counts as no token, so a caller holding a token can rely on it having
  // content.
  if (!token || token->empty()) return std::nullopt;
  return std::move(*token);
}

}  // namespace

VendorConfig transcription_endpoint(const settings::Settings& s, const credentials::Credentials& store) {
  if (auto token = relay_token_in_force(s, store))
    return VendorConfig::for_relay_transcription(*token, s.transcription_model);
  return VendorConfig::for_transcription(s.transcription_vendor, s.transcription_api_key(store), s.transcription_model,
                                         s.custom_transcription_url, s.custom_transcription_model);
}

bool lacks_vendor_key(const VendorConfig& endpoint) {
  // Relay mode is told by the token's presence, because its api_key is empty by design.
  return !endpoint.gateway_token && !endpoint.custom_endpoint && endpoint.api_key.empty();
}

bool relay_token_stored(const credentials::Credentials& store) { return stored_relay_token(store).has_value(); }

std::optional<std::string> relay_token_in_force(const settings::Settings& s, const credentials::Credentials& store) {
  if (!s.use_relay) return std::nullopt;
  auto token = stored_relay_token(store);
  if (!token) {
    static std::atomic<bool> told{false};
    // The exchange tests and sets in one step, so two threads arriving together still write one
    // line.
    if (!told.exchange(true)) {
      log::line("CREDENTIALS", "relay is switched on but no relay token is stored; using your own endpoint and keys");
    }
  }
  return token;
}

}  // namespace parlix::transcription
