/*
 * The tests run send against a local fake HTTP server and an in-memory credential store, and check
 * both what reaches the server and how failures are reported. A failure may come from the
 * credential, the HTTP status or the network, and the tests go through them in that order.
 */
#include "app/account/account_service.h"

#include <gtest/gtest.h>

#include "platform/fake/memory_credential_store.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::account {
namespace {

using testing::Reply;

// Declaration order matters: creds is built from store, and hosts needs the address of the server
// that is already running.
class AccountService : public testing::TempHome {
 protected:
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  credentials::Credentials creds{store, config_dir()};
  testing::FakeHttpServer server;
  testing::ScopedHosts hosts{server.base_url()};
};

TEST_F(AccountService, SendsTheSecretOnlyInTheHeaderAndSortsTheBody) {
  store->put("api_key_device_secret", "s3cret");
  server.on("POST", "/api/report", Reply::text("", 204));
  json::Json body = json::Json::object();
  body["z"] = 1;
  body["device_id"] = account_id();
  const auto r = send(creds, {http::Method::post, "/api/report", body});
  ASSERT_TRUE(r) << r.error().message;
  const auto req = server.requests_to("/api/report");
  ASSERT_EQ(req.size(), 1U);
  EXPECT_EQ(req[0].header("authorization"), "Bearer s3cret");
  // "z" was set first but "device_id" leads the body, so the expected text pins the key order.
  EXPECT_EQ(req[0].body, R"({"device_id":")" + account_id() + R"(","z":1})");
  EXPECT_EQ(account_id().size(), 32U);
  EXPECT_EQ(account_id(), account_id());
}

TEST_F(AccountService, Failures) {
  const auto missing = send(creds, {http::Method::post, "/api/report", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kMissingCredential);
  store->put("api_key_device_secret", "x");
  // A store that cannot be read is reported as the same kind of error as an absent secret.
  store->fail(platform::fake::MemoryCredentialStore::Op::read);
  EXPECT_EQ(send(creds, {http::Method::get, "/api/p", std::nullopt}).error().kind,
            AccountError::Kind::missing_credential);
  // Neither call may reach the network without a usable secret.
  EXPECT_TRUE(server.requests().empty());

  // The earlier store was told to fail its reads, so the HTTP cases use a fresh one with its own
  // Credentials.
  store = std::make_shared<platform::fake::MemoryCredentialStore>();
  store->put("api_key_device_secret", "x");
  credentials::Credentials ok{store, config_dir()};
  server.on("GET", "/api/p", Reply::text("boom", 500));
  const auto status = send(ok, {http::Method::get, "/api/p", std::nullopt});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "500 Internal Server Error");
  EXPECT_EQ(status.error().body, "boom");

  // Points the service at a port where nothing listens, so the connection itself fails and no
  // status is received.
  testing::ScopedHosts closed{"http://127.0.0.1:" + std::to_string(testing::closed_loopback_port())};
  const auto network = send(ok, {http::Method::get, "/api/p", std::nullopt});
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().message.rfind("Network error: ", 0), 0U) << network.error().message;
}

}  // namespace
}  // namespace parlix::account
