/*
 * Checks how keys are kept in a credential store, under names starting with api_key_, and in older
 * files under parlix/credentials. Reading a key moves a leftover file into the store, storing or
 * deleting one clears the file away, and migration from settings fills in only what is missing.
 * The fake store can be told to fail at one operation, and its call count shows when it was left
 * alone. Log lines are caught in a vector, so tests can also check what was reported.
 */
#include "library/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fake/memory_credential_store.h"
#include "support/temp_home.h"

namespace parlix::credentials {
namespace {
namespace fs = std::filesystem;
using platform::fake::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

class CredentialsTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    store = std::make_shared<MemoryCredentialStore>();
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must go before the fixture does, or later log
    // lines would be written to a destroyed vector.
    log::set_sink(nullptr);
    TempHome::TearDown();
  }
  Credentials creds() const { return Credentials::for_user(store); }
  fs::path legacy(std::string_view name) const { return config_dir() / "parlix/credentials" / name; }
  // The folder written here must be the one legacy() names through config_dir(), since tests write
  // by one and check by the other.
  void write_legacy(std::string_view name, std::string_view value) const {
    write_file(fs::path("home/.config/parlix/credentials") / name, value);
  }

  std::shared_ptr<MemoryCredentialStore> store;
  std::vector<std::string> lines;
};

// A key that is not there reads as an empty string, not as an error, and the read must not create
// the old folder.
TEST_F(CredentialsTest, NothingStoredReadsEmpty) {
  EXPECT_EQ(creds().get_key(groq).value(), "");
  EXPECT_FALSE(fs::exists(config_dir() / "parlix/credentials"));
}

// Blanks at both ends, a tab and a two-byte character show that nothing is trimmed or converted.
TEST_F(CredentialsTest, StoreThenGetReturnsTheExactBytes) {
  const std::string value = "  sk-\xc3\xa9 key\t ";
  ASSERT_TRUE(creds().store_key(openai, value));
  EXPECT_EQ(store->peek("api_key_openai"), value);
  EXPECT_EQ(creds().get_key(openai).value(), value);
}

TEST_F(CredentialsTest, LegacyFileMovesIntoTheStoreAndWins) {
  store->put("api_key_groq", "from-store");
  write_legacy("groq", " from-file ");
  EXPECT_EQ(creds().get_key(groq).value(), " from-file ");
  EXPECT_EQ(store->peek("api_key_groq"), " from-file ");
  EXPECT_FALSE(fs::exists(legacy("groq")));
}

// The file is the only copy while the store refuses the write, so removing it would lose the key.
// The read still returns its value.
TEST_F(CredentialsTest, LegacyFileStaysWhenTheStoreRefusesIt) {
  store->fail(Op::write);
  write_legacy("gemini", "g");
  EXPECT_EQ(creds().get_key(gemini).value(), "g");
  EXPECT_TRUE(fs::exists(legacy("gemini")));
}

// An empty file holds no key, so it must not replace the stored "tok" on its way out.
TEST_F(CredentialsTest, EmptyLegacyFileIsDeleted) {
  store->put("api_key_aig_token", "tok");
  write_legacy("aig_token", "");
  EXPECT_EQ(creds().get_key(aig_token).value(), "tok");
  EXPECT_FALSE(fs::exists(legacy("aig_token")));
}

TEST_F(CredentialsTest, UnreadableLegacyFileFailsWithoutAskingTheStore) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", [&] { write_legacy("groq", "\xff\xfe"); },
       "Failed to read key for groq: " + legacy("groq").string() + ": stream did not contain valid UTF-8"},
      {"folder", [&] { fs::create_directories(legacy("groq")); },
       "Failed to read key for groq: " + legacy("groq").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same path, first as a file and then as a folder, so the first must be
    // gone before the second is made.
    fs::remove_all(config_dir() / "parlix/credentials");
    c.make();
    const int before = store->calls();
    auto key = creds().get_key(groq);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, KeyError::Kind::read);
    EXPECT_EQ(key.error().message, c.error);
    // An unchanged count proves the store was not asked, so a stored key can't hide the broken
    // file.
    EXPECT_EQ(store->calls(), before);
  }
}

// The caller can't tell this from a key that was never stored: both give an empty string without
// an error.
TEST_F(CredentialsTest, StoreReadFailureCountsAsNothingStored) {
  store->put("api_key_groq", "x");
  store->fail(Op::read);
  EXPECT_EQ(creds().get_key(groq).value(), "");
}

// Files win over the store on reading, so an old file left here would bring "old" back at the next
// get_key.
TEST_F(CredentialsTest, StoringRemovesTheLegacyFile) {
  write_legacy("openai", "old");
  ASSERT_TRUE(creds().store_key(openai, "new"));
  EXPECT_FALSE(fs::exists(legacy("openai")));
  EXPECT_EQ(creds().get_key(openai).value(), "new");
}

TEST_F(CredentialsTest, StoreFailuresNameTheKeyAndCause) {
  // Only groq's item refuses writes, so the openai failures below come from the legacy path alone.
  store->fail(Op::write, "api_key_groq");
  auto stored = creds().store_key(groq, "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "Failed to store key for groq: store refused the item");
  EXPECT_EQ(stored.error().code(), "store_failed");

  fs::create_directories(legacy("openai") / "sub");  // a legacy path that cannot be unlinked
  stored = creds().store_key(openai, "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "Failed to store key for openai: Is a directory");
  // Storing an empty string is a delete, so the same obstacle now gives the delete message and
  // code.
  auto deleted = creds().store_key(openai, "");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Failed to delete key for openai: Is a directory");
  EXPECT_EQ(deleted.error().code(), "delete_failed");
}

// A key held nowhere deletes without a log line, and one held in both places must leave both.
TEST_F(CredentialsTest, DeletingWhatIsNotThereSucceedsQuietly) {
  ASSERT_TRUE(creds().store_key(gemini, ""));
  EXPECT_TRUE(lines.empty());

  store->put("api_key_gemini", "g");
  write_legacy("gemini", "old");
  ASSERT_TRUE(creds().store_key(gemini, ""));
  EXPECT_EQ(store->peek("api_key_gemini"), std::nullopt);
  EXPECT_FALSE(fs::exists(legacy("gemini")));
}

// Only a failure in the store is passed over like this. A legacy file that can't be removed makes
// the delete fail, as StoreFailuresNameTheKeyAndCause shows.
TEST_F(CredentialsTest, FailedStoreDeleteIsLoggedAndTheDeleteStillCounts) {
  store->put("api_key_groq", "g");
  store->fail(Op::remove);
  write_legacy("groq", "old");
  ASSERT_TRUE(creds().store_key(groq, ""));
  EXPECT_FALSE(fs::exists(legacy("groq")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[CREDENTIALS] Secret service delete groq failed: store locked");
}

// The values come in the order groq, openai, gemini. "g1" finds an empty place and moves, "o1"
// gives way to the stored "kept", and the empty gemini value is skipped.
TEST_F(CredentialsTest, MigrationStoresOnlyKeysNotYetStored) {
  store->put("api_key_openai", "kept");
  const Migration m = creds().migrate_from_settings("g1", "o1", "");
  EXPECT_TRUE(m.moved());
  EXPECT_EQ(m.groq, KeyMove::moved);
  EXPECT_EQ(m.openai, KeyMove::already_stored);
  EXPECT_EQ(m.gemini, KeyMove::empty);
  EXPECT_EQ(store->peek("api_key_groq"), "g1");
  EXPECT_EQ(store->peek("api_key_openai"), "kept");
  EXPECT_EQ(lines, std::vector<std::string>{"[CREDENTIALS] Migrated groq key to secret service"});

  // With three empty values the store is not even called. Later "g2" finds "g1" in place, so
  // running the migration again changes nothing.
  const int before = store->calls();
  EXPECT_FALSE(creds().migrate_from_settings("", "", "").moved());
  EXPECT_EQ(store->calls(), before);
  EXPECT_FALSE(creds().migrate_from_settings("g2", "", "").moved());
  EXPECT_EQ(store->peek("api_key_groq"), "g1");
}

// The two failures differ: gemini's write is refused, while openai's old file is not valid UTF-8,
// so its current key can't be read and "o" is not written. Neither stops groq from moving.
TEST_F(CredentialsTest, MigrationWithAFailingStoreReportsEachKey) {
  store->fail(Op::write, "api_key_gemini");
  write_legacy("openai", "\xff");
  const Migration m = creds().migrate_from_settings("g", "o", "m");
  EXPECT_EQ(m.groq, KeyMove::moved);
  EXPECT_EQ(m.openai, KeyMove::failed);
  EXPECT_EQ(m.gemini, KeyMove::failed);
  EXPECT_EQ(store->peek("api_key_openai"), std::nullopt);
  // A move logs one line, as the test above shows, so the two failures add none.
  EXPECT_EQ(lines.size(), 1u);
}

// Letters, digits, hyphens and underscores stay; slashes, dots, blanks and é are dropped. So
// "a/../b c-d_é9" becomes "abc-d_9", a single name that can't lead to another folder.
TEST_F(CredentialsTest, LegacyFileNameKeepsOnlySafeCharacters) {
  EXPECT_EQ(creds().fallback_path("a/../b c-d_é9"), config_dir() / "parlix/credentials/abc-d_9");
  EXPECT_EQ(creds().fallback_path(device_secret), config_dir() / "parlix/credentials/device_secret");
  // The filter is for file names only: the store gets the name as given, slash included.
  ASSERT_TRUE(creds().store_key("a/b", "v"));
  EXPECT_EQ(store->peek("api_key_a/b"), "v");
  EXPECT_FALSE(fs::exists(config_dir() / "parlix/credentials"));
}

}  // namespace
}  // namespace parlix::credentials
