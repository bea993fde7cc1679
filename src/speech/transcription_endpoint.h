#pragma once
// The speech-to-text endpoint the settings and the credential store choose: the relay gateway
// when the relay is on and its token is stored, else the chosen vendor with its stored key.
// Whether an endpoint without a key or an address is worth trying is each caller's call: a
// recording goes on without one, dictation and import refuse it.
#include "library/credentials.h"
#include "library/settings.h"
#include "speech/vendor_config.h"

namespace parlix::transcription {

VendorConfig transcription_endpoint(const settings::Settings& s, const credentials::Credentials& store);

// A vendor's direct endpoint without its key (the relay and a custom endpoint need none).
bool lacks_vendor_key(const VendorConfig& endpoint);

}  // namespace parlix::transcription
