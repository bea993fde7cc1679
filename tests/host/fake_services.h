#pragma once
// The test host's outside services: speech-to-text, chat and Vertex AI on one fake server on
// 127.0.0.1, answering like the real ones, directly and through the relay gateway.
#include <atomic>
#include <memory>

#include "support/fake_http_server.h"

namespace parlix::test_host {

// Whether the services answer, or hang (a request waits until the server stops), as an outside
// service that went silent would; set by POST test/services.
using Hang = std::shared_ptr<std::atomic<bool>>;

// Scripts every route; call once the service hosts point at the server.
void script_fake_services(testing::FakeHttpServer& services, Hang hang);

}  // namespace parlix::test_host
