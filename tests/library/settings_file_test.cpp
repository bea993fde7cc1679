/*
 * Runs the settings file code against a temporary home folder and an in-memory credential store. A
 * typical test puts bytes on disk, loads or saves through a freshly made SettingsFile, then checks
 * both the result and the bytes left behind. The rule that recurs is that a missing config.json is
 * created, while one that exists but cannot be read or parsed is reported by path and left alone.
 * API keys take a second route: a load moves them from the file into the store, and callers later
 * fetch them from there by vendor.
 */
#include "library/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "library/settings_json.h"
#include "platform/fake/memory_credential_store.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace parlix::settings {
namespace {
namespace fs = std::filesystem;
using platform::fake::MemoryCredentialStore;

class SettingsFileTest : public testing::TempHome {
 protected:
  // The override hides the base SetUp, so it has to call it itself. The store is new for each
  // test, so keys put there by one test do not reach the next.
  void SetUp() override {
    TempHome::SetUp();
    store = std::make_shared<MemoryCredentialStore>();
  }
  // Builds a new object per call, so a load after a save has to get its values from disk and not
  // from the object that saved them. The store is the one thing these objects share.
  SettingsFile file() const { return SettingsFile::for_user(store); }
  fs::path config_json() const { return config_dir() / "parlix/config.json"; }
  // write_file takes paths relative to root(), so this names the same file as config_json() only
  // while config_dir() is home/.config. The test that sets XDG_CONFIG_HOME therefore does not use
  // it.
  void write_config(std::string_view bytes) const { write_file("home/.config/parlix/config.json", bytes); }
  std::string config_bytes() const { return read_file(config_json()); }
  // A load error as the user sees it: the file first.
  std::string named(std::string_view why) const { return config_json().string() + ": " + std::string(why); }

  std::shared_ptr<MemoryCredentialStore> store;
};

// Holds five fields and leaves the others to their if-absent values. Tests compare the file with
// this exact text to show that it was not rewritten: the serialised record would look different.
const char kMinimal[] = R"({"storage_path": "/s", "hotkey_push_to_talk": "Ctrl+Space", "hotkey_toggle": "Alt+R",)"
                        R"( "language": "fr", "setup_complete": true})";

// Inserts right after the opening brace, so the keys must end in a comma and a blank to keep the
// JSON valid. They come before the fields of kMinimal, which makes a repeated key such as language
// a duplicate when the later one is reached.
std::string with_keys(std::string_view keys) {
  std::string text = kMinimal;
  text.insert(1, keys);
  return text;
}

TEST_F(SettingsFileTest, PathFollowsXdgConfigHome) {
  const fs::path elsewhere = root() / "cfg";
  ::setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  // The variable is looked up again for each new SettingsFile, which is why one test can move the
  // folder three times. Getting this far also creates the parlix folder, as the next check shows.
  EXPECT_EQ(file().settings_path(), elsewhere / "parlix/config.json");
  EXPECT_TRUE(fs::is_directory(elsewhere / "parlix"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(file().settings_path(), home() / ".config/parlix/config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(file().settings_path(), home() / ".config/parlix/config.json");
}

TEST_F(SettingsFileTest, FirstLoadWritesAndReturnsTheDefaults) {
  auto s = file().load_settings();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, Settings::defaults());
  EXPECT_EQ(config_bytes(), serialize_settings(Settings::defaults()));
  // The write goes through this temporary sibling, which must be gone once the load has returned.
  EXPECT_FALSE(fs::exists(config_dir() / "parlix/config.json.tmp"));
}

// On a first load the desktop's folder is looked up once and stored with /Parlix added. A folder
// below home is stored with a tilde, so $HOME/Dokumente becomes ~/Dokumente/Parlix; one outside
// home stays absolute; a relative value is ignored in favour of ~/Documents/Parlix.
TEST_F(SettingsFileTest, FirstLoadStoresTheDesktopsDocumentsFolder) {
  struct Case {
    const char* name;
    std::string user_dirs;  // none written when empty
    std::string stored;
  };
  const std::string elsewhere = (root() / "data/docs").string();
  const Case cases[] = {
      {"no user-dirs file", "", "~/Documents/Parlix"},
      {"a localised folder below home", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "~/Dokumente/Parlix"},
      {"a folder outside home", "XDG_DOCUMENTS_DIR=\"" + elsewhere + "\"\n", elsewhere + "/Parlix"},
      {"an unusable value", "XDG_DOCUMENTS_DIR=\"Dokumente\"\n", "~/Documents/Parlix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would load the file written by the first and would no longer be
    // a first load. Removing a file that does not exist is not an error, so the first round passes
    // too.
    fs::remove(config_json());
    fs::remove(config_dir() / "user-dirs.dirs");
    if (!c.user_dirs.empty()) write_file("home/.config/user-dirs.dirs", c.user_dirs);
    auto s = file().load_settings();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->storage_path, c.stored);
    // Settings::defaults() knows nothing of the desktop's folder, so storage_path is the one field
    // that has to be adjusted before the bytes are compared.
    Settings expected = Settings::defaults();
    expected.storage_path = c.stored;
    EXPECT_EQ(config_bytes(), serialize_settings(expected));
  }
}

TEST_F(SettingsFileTest, AStoredStoragePathIsNeverChangedByTheDocumentsFolder) {
  // Written before the desktop's folder was known, or chosen by the user: both stay.
  for (const std::string stored : {"~/Documents/Parlix", "/srv/notes", ""}) {
    SCOPED_TRACE(stored);
    Settings saved = Settings::defaults();
    saved.storage_path = stored;
    write_config(serialize_settings(saved));
    write_file("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    auto s = file().load_settings();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->storage_path, stored);
    EXPECT_EQ(config_bytes(), serialize_settings(saved));
  }
}

TEST_F(SettingsFileTest, FailedDefaultsWriteIsTheLoadError) {
  // A folder in place of the temporary sibling makes the write fail.
  fs::create_directories(config_dir() / "parlix/config.json.tmp");
  auto s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::Kind::io);
  // The clash is with the temporary sibling, yet the message names config.json, the file the user
  // knows.
  EXPECT_EQ(s.error().message, named("File exists"));
  EXPECT_FALSE(fs::exists(config_json()));
}

// Looking for config.json below a plain file fails with "Not a directory", which differs from "no
// such file". If the two were treated alike, the load would go on to write defaults.
TEST_F(SettingsFileTest, FileThatCannotBeCheckedIsNotReplacedByDefaults) {
  write_file("home/.config/parlix", "a file where the folder belongs");
  auto s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, named("Not a directory"));
  EXPECT_EQ(read_file(config_dir() / "parlix"), "a file where the folder belongs");
}

TEST_F(SettingsFileTest, LoadingFillsIfAbsentValuesWithoutWriting) {
  write_config(kMinimal);
  auto s = file().load_settings();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->upgrade_region, "global");
  EXPECT_EQ(s->language, "fr");
  EXPECT_EQ(config_bytes(), kMinimal);
  // A file without any API keys gives the load nothing to move, so the store must not be touched
  // at all.
  EXPECT_EQ(store->calls(), 0);
}

TEST_F(SettingsFileTest, BrokenFilesFailAndStayAsTheyWere) {
  struct Case {
    std::string bytes;
    SettingsError::Kind kind;
    std::string message;
  };
  // The empty file expects no particular text, so there only the kind and the leading path count.
  // In the last case 0xC3 announces a two-byte character but 0x28 cannot continue it; invalid
  // UTF-8 counts as an io error, not as a parse error.
  const std::vector<Case> cases = {
      {"", SettingsError::Kind::parse, ""},
      {"{\"storage_path\": \"/s\"}", SettingsError::Kind::parse,
       "missing field `hotkey_push_to_talk` at line 1 column 22"},
      {with_keys("\"language\": \"en\", "), SettingsError::Kind::parse, "duplicate field `language`"},
      {with_keys("\"theme\": 3, "), SettingsError::Kind::parse, "invalid type: integer `3`, expected a string"},
      {"[true]", SettingsError::Kind::parse, "invalid length 1"},
      {with_keys("\"theme\": \"\xc3\x28\", "), SettingsError::Kind::io, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_config(c.bytes);
    auto s = file().load_settings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_TRUE(s.error().message.starts_with(named(c.message))) << s.error().message;
    EXPECT_EQ(config_bytes(), c.bytes);
  }
}

TEST_F(SettingsFileTest, UnreadableFileIsNotReplacedByDefaults) {
  fs::create_directories(config_json());  // a folder where the file should be
  auto s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, named("Is a directory"));
  EXPECT_TRUE(fs::is_directory(config_json()));
}

// A config.json linked into a folder of dotfiles that is not mounted yet is not a missing file.
TEST_F(SettingsFileTest, DanglingLinkIsNotReplacedByDefaults) {
  fs::create_directories(config_dir() / "parlix");
  const fs::path target = root() / "dotfiles/parlix.json";
  fs::create_symlink(target, config_json());
  auto s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::Kind::io);
  EXPECT_EQ(s.error().message, named("links to " + target.string() + ", which is missing"));
  auto saved = file().save_settings(Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with(config_json().string() + " was not replaced: "))
      << saved.error().message;
  // Reading the link itself shows that it is still a link: a save that renamed a new file over it
  // would have cut the tie to the dotfiles folder. The check after it shows that the save did not
  // create that folder either.
  EXPECT_EQ(fs::read_symlink(config_json()), target);
  EXPECT_FALSE(fs::exists(root() / "dotfiles"));

  // Once the folder is there, the file behind the link is the settings file.
  write_file("dotfiles/parlix.json", kMinimal);
  s = file().load_settings();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->language, "fr");
}

TEST_F(SettingsFileTest, LinkLoopIsNotReplacedByDefaults) {
  fs::create_directories(config_dir() / "parlix");
  // A relative target is resolved from the folder of the link, so this link points at itself. The
  // checks below use is_symlink and read_symlink because those look at the link without following
  // it.
  fs::create_symlink("config.json", config_json());
  auto s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::Kind::io);
  EXPECT_TRUE(fs::is_symlink(config_json()));
  EXPECT_FALSE(file().save_settings(Settings::defaults()));
  EXPECT_EQ(fs::read_symlink(config_json()), "config.json");
}

TEST_F(SettingsFileTest, SaveNeverReplacesAFileThatCannotBeParsed) {
  const std::string full = with_keys(R"("api_key_groq": "gsk_legacy", )");
  // The length 10 is given because a zero byte inside the literal would otherwise end the string
  // early. The second entry is cut in half but still contains the API key at its front, so
  // overwriting such a file would lose a key the user may have nowhere else.
  const std::vector<std::string> broken = {std::string("\x89PNG\r\n\x1a\n\0\xff", 10), full.substr(0, full.size() / 2),
                                           "", std::string(64, '\0'), "{\"storage_path\": 3}"};
  for (const auto& bytes : broken) {
    // PrintToString escapes the zero and control bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(bytes));
    write_config(bytes);
    auto saved = file().save_settings(Settings::defaults());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with(config_json().string() + " was not replaced: "))
        << saved.error().message;
    EXPECT_EQ(config_bytes(), bytes);
  }
  fs::remove(config_json());
  EXPECT_TRUE(file().save_settings(Settings::defaults()));  // a missing file is simply written
}

// The user made the file read-only, or its file system is: a save says so and names the file,
// which stays as it was.
TEST_F(SettingsFileTest, SaveRefusesAReadOnlyFileAndNamesAFailedWrite) {
  write_config(kMinimal);
  Settings changed = *file().load_settings();
  changed.language = "de";
  {
    SCOPED_TRACE("a file without write permission");
    // On POSIX, renaming over a file needs write permission on the folder and not on the file, so
    // mode 0444 alone would not keep a temporary sibling from taking its place. The refusal
    // therefore depends on a check of the file's own mode.
    ASSERT_EQ(::chmod(config_json().c_str(), 0444), 0);
    auto saved = file().save_settings(changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, config_json().string() + " was not replaced: the file is read-only");
    EXPECT_EQ(config_bytes(), kMinimal);
    EXPECT_EQ(fs::status(config_json()).permissions(), fs::perms(0444));
    // With the permission back, the same save goes through, which shows that the mode was the only
    // obstacle.
    ASSERT_EQ(::chmod(config_json().c_str(), 0644), 0);
    EXPECT_TRUE(file().save_settings(changed));
    EXPECT_EQ(file().load_settings()->language, "de");
  }
  {
    SCOPED_TRACE("a read-only file system");
    testing::SmallDisk disk(config_dir() / "parlix", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    // The order matters: the file has to be written after the mount, so that it lies on the small
    // disk, and before that disk turns read-only.
    write_config(kMinimal);
    ASSERT_TRUE(disk.make_read_only());
    auto saved = file().save_settings(changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, SettingsError::Kind::io);
    // "was not saved" marks a write that failed, whereas "was not replaced" is used when the
    // existing file itself rules out the save.
    EXPECT_TRUE(saved.error().message.starts_with(config_json().string() + " was not saved: "))
        << saved.error().message;
    EXPECT_NE(saved.error().message.find("Read-only file system"), std::string::npos) << saved.error().message;
    EXPECT_EQ(config_bytes(), kMinimal);
  }
}

// A settings file far larger than any record is refused before it is read, named with its size,
// and kept; one of exactly the largest size is read as usual. A record too large for the file is
// not written, so the file stays one the next start can read.
TEST_F(SettingsFileTest, OversizedFileIsRefusedNamedAndKept) {
  std::string padded = kMinimal;
  // Blanks before the closing brace are plain JSON whitespace, so the text grows to exactly
  // kMaxSettingsBytes and still parses to the same values. One more blank below takes it over the
  // limit by a single byte.
  padded.insert(padded.size() - 1, kMaxSettingsBytes - padded.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxSettingsBytes);
  write_config(padded);
  auto s = file().load_settings();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->language, "fr");

  padded.insert(padded.size() - 1, " ");
  write_config(padded);
  s = file().load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::Kind::io);
  EXPECT_EQ(s.error().message, named(fmt::format("it holds {} bytes, more than the {} it may have",
                                                 kMaxSettingsBytes + 1, kMaxSettingsBytes)));
  auto saved = file().save_settings(Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, fmt::format("{} was not replaced: it holds {} bytes, more than the {} it may have",
                                               config_json().string(), kMaxSettingsBytes + 1, kMaxSettingsBytes));
  EXPECT_EQ(config_bytes(), padded);

  write_config(kMinimal);
  Settings huge = *file().load_settings();
  // This field alone is as long as the whole file may be, so with its key and the other fields the
  // record must exceed the limit. The refusal must come without leaving a temporary file.
  huge.storage_path = std::string(kMaxSettingsBytes, 'a');
  const auto too_large = file().save_settings(huge);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().message.starts_with(config_json().string() + " was not saved: the settings take "))
      << too_large.error().message;
  EXPECT_EQ(config_bytes(), kMinimal);
  EXPECT_FALSE(std::filesystem::exists(config_json().string() + ".tmp"));
}

TEST_F(SettingsFileTest, SaveWritesTheWholeRecordAndDropsUnknownKeys) {
  write_config(with_keys("\"unknown\": 1, "));
  auto s = file().load_settings();
  ASSERT_TRUE(s);
  s->theme = "dark";
  ASSERT_TRUE(file().save_settings(*s));
  EXPECT_EQ(config_bytes(), serialize_settings(*s));
  EXPECT_EQ(config_bytes().find("unknown"), std::string::npos);
  EXPECT_EQ(file().load_settings().value(), *s);
}

// Two threads save a long record and two a short one, 25 times each, while a reader looks on. The
// 20000 letters make a half-written or mixed file easy to catch, since it would equal neither
// serialised record.
TEST_F(SettingsFileTest, ConcurrentSavesNeverMix) {
  Settings a;
  a.storage_path = std::string(20000, 'a');
  Settings b;
  b.storage_path = "b";
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t changes while the threads run, so it is captured by value; a and b are
    // declared before the threads and outlive them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(file().save_settings(t % 2 ? a : b));
    });
  }
  std::jthread reader([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string bytes = read_file(config_json());
      // The reader may get its first turn before any save has created the file, so an empty read
      // is let through.
      if (!bytes.empty()) {
        ASSERT_TRUE(bytes == serialize_settings(a) || bytes == serialize_settings(b));
      }
    }
  });
  // Destroying a jthread joins it, so all the saves are finished before the final load.
  threads.clear();
  reader.join();
  const auto last = file().load_settings();
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
}

// The old api_key fills the groq entry because api_key_groq is empty in the file. For openai the
// store already has a value, which wins: sk-new is not taken over, yet it still leaves the file.
TEST_F(SettingsFileTest, LegacyKeysMoveIntoTheStoreAndLeaveTheFile) {
  store->put("api_key_openai", "already-there");
  write_config(with_keys(R"("api_key": "gsk-old", "api_key_groq": "", "api_key_openai": "sk-new", )"));
  auto s = file().load_settings();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, s->redacted());
  EXPECT_EQ(store->peek("api_key_groq"), "gsk-old");
  EXPECT_EQ(store->peek("api_key_openai"), "already-there");
  auto on_disk = parse_settings(config_bytes());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *s);
}

// Each key is moved by itself: groq reaches the store and is blanked on disk, while gemini stays
// in the file because its write failed. The loaded record shows gemini as empty all the same, so
// the pending key is visible only by parsing the file.
TEST_F(SettingsFileTest, KeyTheStoreRefusedStaysInTheFileUntilStored) {
  store->fail(MemoryCredentialStore::Op::write, "api_key_gemini");
  write_config(with_keys(R"("api_key_groq": "gsk-1", "api_key_gemini": "gem-1", )"));
  auto s = file().load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_key_gemini, "");
  EXPECT_EQ(store->peek("api_key_groq"), "gsk-1");
  EXPECT_EQ(store->peek("api_key_gemini"), std::nullopt);
  auto on_disk = parse_settings(config_bytes()).value();
  EXPECT_EQ(on_disk.api_key_groq, "");
  EXPECT_EQ(on_disk.api_key_gemini, "gem-1");

  // A save from the page (keys always empty there) keeps the pending key.
  Settings changed = *s;
  changed.theme = "light";
  ASSERT_TRUE(file().save_settings(changed));
  on_disk = parse_settings(config_bytes()).value();
  EXPECT_EQ(on_disk.theme, "light");
  EXPECT_EQ(on_disk.api_key_gemini, "gem-1");

  // Once the store takes it, the next load moves it and blanks it.
  auto healthy = std::make_shared<MemoryCredentialStore>();
  s = SettingsFile::for_user(healthy).load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(healthy->peek("api_key_gemini"), "gem-1");
  EXPECT_EQ(parse_settings(config_bytes()).value(), changed.redacted());
}

TEST_F(SettingsFileTest, ApiKeysComeFromTheStoreByVendor) {
  store->put("api_key_groq", "G");
  store->put("api_key_openai", "O");
  store->put("api_key_gemini", "M");
  const auto creds = file().credentials();
  struct Case {
    std::string vendor, llm, transcription;
  };
  // Vendors without an entry of their own use the groq key, and the comparison is case-sensitive,
  // so "Openai" yields G and not O. Gemini has its own key for the language model, but
  // transcription falls back to groq. Custom gets no key.
  for (const Case& c : std::vector<Case>{{"groq", "G", "G"},
                                         {"openai", "O", "O"},
                                         {"gemini", "M", "G"},
                                         {"vertex", "G", "G"},
                                         {"Openai", "G", "G"},
                                         {"custom", "", ""}}) {
    SCOPED_TRACE(c.vendor);
    Settings s;
    s.llm_vendor = s.transcription_vendor = c.vendor;
    EXPECT_EQ(s.llm_api_key(creds), c.llm);
    EXPECT_EQ(s.transcription_api_key(creds), c.transcription);
  }
  const int before = store->calls();
  Settings custom;
  custom.llm_vendor = custom.transcription_vendor = "custom";
  (void)custom.llm_api_key(creds);
  (void)custom.transcription_api_key(creds);
  // An unchanged call count proves that custom does not even ask the store, rather than asking and
  // dropping the answer.
  EXPECT_EQ(store->calls(), before);

  store->fail(MemoryCredentialStore::Op::read);
  // A store that cannot be read yields an empty key, not an error, so callers cannot tell it from
  // a key that was not set.
  EXPECT_EQ(Settings().llm_api_key(creds), "");
}

}  // namespace
}  // namespace parlix::settings
