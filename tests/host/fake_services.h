#pragma once
// The test host's outside services: speech-to-text, chat and Vertex AI on one fake server on
// 127.0.0.1, answering like the real ones, directly and through the relay gateway.
#include "support/fake_http_server.h"

namespace parlix::test_host {

// Scripts every route; call once the service hosts point at the server.
void script_fake_services(testing::FakeHttpServer& services);

}  // namespace parlix::test_host
