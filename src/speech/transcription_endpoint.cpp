#include "speech/transcription_endpoint.h"

namespace parlix::transcription {

VendorConfig transcription_endpoint(const settings::Settings& s, const credentials::Credentials& store) {
  if (s.use_relay) {
    if (auto token = store.get_key(credentials::aig_token); token && !token->empty())
      return VendorConfig::for_relay_transcription(*token, s.transcription_model);
  }
  return VendorConfig::for_transcription(s.transcription_vendor, s.transcription_api_key(store), s.transcription_model,
                                         s.custom_transcription_url, s.custom_transcription_model);
}

bool lacks_vendor_key(const VendorConfig& endpoint) {
  return !endpoint.gateway_token && !endpoint.custom_endpoint && endpoint.api_key.empty();
}

}  // namespace parlix::transcription
