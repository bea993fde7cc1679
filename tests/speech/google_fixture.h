/*
 * Isolates each test from the real credentials variable and log output in SetUp and puts them back
 * in TearDown. Tests call sign_in() or its two halves to prepare a token, then hand seams() to the
 * code under test, which shares the fixture's clock and token source. Log lines pass through a
 * mutex because they can arrive from other threads.
 */
#pragma once
// A temporary home with a Google credentials file, a fake token endpoint and storage/Vertex
// hosts on one local server, a manual clock and captured log lines.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/log.h"
#include "speech/google_auth.h"
#include "speech/vertex.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::testing {

inline constexpr const char* kAuthorizedUser =
    R"({"client_id":"cid","client_secret":"csecret","refresh_token":"rtok","type":"authorized_user"})";

class GoogleFixture : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* old = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
    // Copied into a string because the pointer from getenv may not survive the unsetenv that
    // follows. An unset variable stays distinct from an empty one.
    saved_adc_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be removed before the log members are destroyed.
    log::set_sink(nullptr);
    if (saved_adc_) {
      ::setenv("GOOGLE_APPLICATION_CREDENTIALS", saved_adc_->c_str(), 1);
    } else {
      ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    }
    TempHome::TearDown();
  }

  std::filesystem::path write_home_credentials(std::string_view json) {
    return write_file("home/.config/gcloud/application_default_credentials.json", json);
  }
  // The extra text goes inside the object after the token, so it must start with a comma or be
  // empty. The defaults give {"access_token":"tok","expires_in":3599}.
  void serve_token(std::string token = "tok", std::string extra = R"(,"expires_in":3599)") {
    server.on("POST", "/token", Reply::json(R"({"access_token":")" + token + "\"" + extra + "}"));
  }
  // Credentials in the home folder and a token endpoint that hands out "tok".
  void sign_in() {
    write_home_credentials(kAuthorizedUser);
    serve_token();
  }

  std::vector<std::string> log_lines() const {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // Compares whole lines; a prefix or fragment does not count.
  bool logged(std::string_view line) const {
    for (const auto& l : log_lines()) {
      if (l == line) return true;
    }
    return false;
  }

  vertex::GoogleSeams seams() { return vertex::GoogleSeams{&tokens, &clock}; }

  // Declaration order matters from here: hosts reads the server's address and tokens is built on
  // clock, so each must follow what it uses.
  FakeHttpServer server;
  ScopedHosts hosts{server.base_url()};
  FakeClock clock;
  vertex::AccessTokens tokens{clock};

 private:
  std::optional<std::string> saved_adc_;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace parlix::testing
