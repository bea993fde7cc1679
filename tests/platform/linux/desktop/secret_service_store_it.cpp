// Against the real Secret Service: gnome-keyring on the private session bus of scripts/test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "library/credentials.h"
#include "platform/linux/desktop/secret_service_store.h"
#include "support/temp_home.h"

namespace parlix {
namespace {
namespace fs = std::filesystem;

// What another client of the Secret Service sees under service "parlix" (the output of
// secret-tool, which prints the secret as it is).
std::string lookup_with_secret_tool(const std::string& account) {
  // The account goes into the shell line unquoted, so it must hold no blanks or shell characters;
  // the names from fresh_name have none. A missing entry and a failed start both give an empty
  // string.
  const std::string cmd = "secret-tool lookup service parlix account " + account + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class SecretServiceStoreIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    store = platform::make_secret_service_store();
    // The probed entry need not exist: a read that finds nothing still has a value, an empty
    // optional, and only a failed call has none. Without a bus address the read is not tried.
    const bool available = bus && *bus && store->read("api_key_probe").has_value();
    PARLIX_REQUIRE_SERVICE(available, "secret service");
    // Set after the probe read, so `lines` holds only what the test itself causes to be logged.
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    // Results are ignored because a test may have removed its entry already, and removing a
    // missing one is no error.
    for (const auto& name : names) (void)store->remove(credentials::account_of(name));
    TempHome::TearDown();
  }
  // A key name of this run only, removed afterwards.
  std::string fresh_name() {
    // The process id keeps parallel runs apart and the count keeps names within a test apart:
    // process 4321 gets it_4321_0, then it_4321_1.
    names.push_back("it_" + std::to_string(::getpid()) + "_" + std::to_string(names.size()));
    return names.back();
  }

  std::shared_ptr<platform::CredentialStore> store;
  std::vector<std::string> names;
  std::vector<std::string> lines;
};

TEST_F(SecretServiceStoreIt, ValueRoundTripsByteForByteUnderServiceAndAccount) {
  const auto creds = credentials::Credentials::for_user(store);
  const std::string name = fresh_name();
  // Blanks at both ends, a tab and a two-byte UTF-8 letter: trimming or re-encoding anywhere on
  // the way would change it.
  const std::string value = "  gsk_\xc3\xa9 secret\t ";
  ASSERT_TRUE(creds.store_key(name, value));
  EXPECT_EQ(creds.get_key(name).value(), value);
  EXPECT_EQ(lookup_with_secret_tool("api_key_" + name), value);

  // A second store under the same name must replace the first value.
  ASSERT_TRUE(creds.store_key(name, "second"));
  EXPECT_EQ(creds.get_key(name).value(), "second");
}

TEST_F(SecretServiceStoreIt, DeletingAMissingEntryIsNotAnError) {
  const auto creds = credentials::Credentials::for_user(store);
  const std::string name = fresh_name();
  ASSERT_TRUE(store->remove(credentials::account_of(name)));
  // Storing an empty value means deleting, here with no entry to delete; that too must succeed and
  // log nothing.
  ASSERT_TRUE(creds.store_key(name, ""));
  EXPECT_TRUE(lines.empty());

  ASSERT_TRUE(creds.store_key(name, "v"));
  ASSERT_TRUE(creds.store_key(name, ""));
  // Two layers: value() says the read worked, nullopt that no entry is there. get_key turns the
  // same state into an empty string.
  EXPECT_EQ(store->read(credentials::account_of(name)).value(), std::nullopt);
  EXPECT_EQ(creds.get_key(name).value(), "");
}

// After the shutdown no call waits for the keyring: each fails at once, and what was stored
// stays stored.
TEST_F(SecretServiceStoreIt, CallsAfterTheShutdownFailWithoutWaiting) {
  const std::string account = credentials::account_of(fresh_name());
  ASSERT_TRUE(store->write(account, "kept"));
  std::stop_source shutdown;
  const auto stopped = platform::make_secret_service_store("parlix", shutdown.get_token());
  // Works before the stop, so the failures below come from the stop and not from a store that
  // never reached the keyring.
  EXPECT_EQ(stopped->read(account).value(), std::optional<std::string>("kept"));
  shutdown.request_stop();
  EXPECT_FALSE(stopped->read(account).has_value());
  EXPECT_FALSE(stopped->write(account, "lost").has_value());
  EXPECT_FALSE(stopped->remove(account).has_value());
  // Read through the first store, which was given no stop token: neither the refused write nor the
  // refused remove touched the entry.
  EXPECT_EQ(store->read(account).value(), std::optional<std::string>("kept"));
}

TEST_F(SecretServiceStoreIt, LegacyFileMovesIntoTheStore) {
  const auto creds = credentials::Credentials::for_user(store);
  const std::string name = fresh_name();
  write_file(fs::path("home/.config/parlix/credentials") / name, "from-file ");
  // This one get_key both answers and moves: afterwards the file is gone and the store holds the
  // value, its trailing blank included.
  EXPECT_EQ(creds.get_key(name).value(), "from-file ");
  EXPECT_FALSE(fs::exists(creds.fallback_path(name)));
  EXPECT_EQ(store->read(credentials::account_of(name)).value(), "from-file ");
}

}  // namespace
}  // namespace parlix
