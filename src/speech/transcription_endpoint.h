#pragma once
// The speech-to-text endpoint the settings and the credential store choose: the relay gateway
// when the relay is on and its token is stored, else the chosen vendor with its stored key.
// Whether an endpoint without a key or an address is worth trying is each caller's call: a
// recording goes on without one, dictation and import refuse it.
#include <optional>
#include <string>

#include "library/credentials.h"
#include "library/settings.h"
#include "speech/vendor_config.h"

namespace parlix::transcription {

VendorConfig transcription_endpoint(const settings::Settings& s, const credentials::Credentials& store);

// A vendor's direct endpoint without its key (the relay and a custom endpoint need none).
bool lacks_vendor_key(const VendorConfig& endpoint);

// Whether a relay token is stored (a failed read counts as none). Only then is the relay offered.
bool relay_token_stored(const credentials::Credentials& store);

// The relay token when the relay is switched on and its token is stored. A switch left on
// without a token (accepted before one could be stored) does not count: every caller then uses
// the user's own endpoint, and the first call of the run that meets it says so in the log.
std::optional<std::string> relay_token_in_force(const settings::Settings& s, const credentials::Credentials& store);

}  // namespace parlix::transcription
