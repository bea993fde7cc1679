/*
 * These tests run the file helpers against real files in a temporary folder that the fixture
 * provides. They cover reads that refuse bad text, special files and files over a bound, and
 * atomic writes that go through a temporary file beside the target. The last two cover private
 * temporary folders, which vanish with their owner, and the sweep that removes those left by ended
 * runs.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "support/temp_home.h"

namespace parlix {
namespace {
namespace fs = std::filesystem;

class FilesTest : public testing::TempHome {};

TEST_F(FilesTest, ReadsRegularFilesAndRefusesOthers) {
  const fs::path ok = write_file("ok.md", "hello \xC3\xA9");
  EXPECT_EQ(files::read_text(ok).value(), "hello \xC3\xA9");

  // The byte 0xFF never occurs in UTF-8, so the same file is fine as bytes and an error as text.
  const fs::path bad = write_file("bad.md", "x\xFFy");
  EXPECT_EQ(files::read_bytes(bad).value(), "x\xFFy");
  ASSERT_FALSE(files::read_text(bad).has_value());
  EXPECT_EQ(files::read_text(bad).error().message(), "stream did not contain valid UTF-8");

  const fs::path fifo = root() / "pipe.md";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = files::read_text(fifo);  // must return at once, not wait for a writer
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not a regular file");

  // A folder is refused as well, though it exists and can be opened.
  EXPECT_FALSE(files::read_text(root()).has_value());
  auto missing = files::read_text(root() / "missing.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, ReadsTheHeadOfAFileOnly) {
  const struct {
    std::string content;
    std::size_t max;
    std::string head;
  } cases[] = {
      {"---\nduration: 60\n---\n", 3, "---"},
      {"--", 3, "--"},
      {"", 3, ""},
      {"x\xFFy and more", 2, "x\xFF"},  // bytes, as read_bytes: the rest is never looked at
      {std::string(200'000, 'a'), 100'000, std::string(100'000, 'a')},  // more than one read's buffer
  };
  for (const auto& c : cases) {
    const fs::path p = write_file("head.md", c.content);
    // A file shorter than the limit is no error: "--" read with a limit of 3 gives its two bytes.
    // The placeholder makes a failed read differ from the empty head of an empty file.
    EXPECT_EQ(files::read_head(p, c.max).value_or("<error>"), c.head) << c.content.substr(0, 20);
  }
  const fs::path fifo = root() / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(files::read_head(fifo, 3).error().message(), "not a regular file");  // at once, no writer waited for
  EXPECT_EQ(files::read_head(root() / "missing.md", 3).error().code, std::errc::no_such_file_or_directory);
}

// A file past the bound is refused by its size, before a byte of it is read; one whose size the
// system does not tell (a /proc file says 0) is cut off at the bound and refused too.
TEST_F(FilesTest, ReadsAFileUpToItsBoundOnly) {
  // The bound itself is still allowed: 100000 bytes pass with a bound of 100000 and 100001 do not,
  // and an empty file passes even with 0. Text within its bound must still be valid UTF-8.
  const struct {
    const char* what;
    std::string content;
    std::uint64_t max;
    std::optional<std::string> error;  // none: read whole
  } cases[] = {
      {"under", "[\"a\"]", 6, std::nullopt},
      {"at the bound", std::string(100'000, 'a'), 100'000, std::nullopt},
      {"one byte over", std::string(100'001, 'a'), 100'000, "it holds 100001 bytes, more than the 100000 it may have"},
      {"empty", "", 0, std::nullopt},
      {"not UTF-8", "x\xFFy", 3, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write_file("list.json", c.content);
    const auto read = files::read_text_at_most(p, c.max);
    if (!c.error) {
      EXPECT_EQ(read.value_or("<error>"), c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), *c.error);
    }
  }
  const auto told_nothing = files::read_text_at_most("/proc/self/status", 16);
  ASSERT_FALSE(told_nothing);
  // The wording differs from that of the size check, which shows that the refusal came during the
  // reading.
  EXPECT_EQ(told_nothing.error().message(), "it grew past the 16 bytes it may have while it was read");
  EXPECT_EQ(files::read_text_at_most(root() / "missing.json", 16).error().code, std::errc::no_such_file_or_directory);
  const fs::path fifo = root() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(files::read_text_at_most(fifo, 16).error().message(), "not a regular file");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  const fs::path p = root() / "config.json";
  // The suffix takes the place of the extension, so callers repeat the extension in it:
  // "config.json" with "json.tmp" gives "config.json.tmp".
  EXPECT_EQ(files::temp_sibling(p, "json.tmp"), root() / "config.json.tmp");
  EXPECT_EQ(files::temp_sibling(root() / "a.md", "md.tmp"), root() / "a.md.tmp");
  // The first content is the longer one, so that bytes left over from it would show after the
  // second write.
  ASSERT_TRUE(files::write_atomic(p, "first, longer content", "json.tmp").has_value());
  ASSERT_TRUE(files::write_atomic(p, "second", "json.tmp").has_value());
  EXPECT_EQ(read_file(p), "second");
  EXPECT_FALSE(fs::exists(root() / "config.json.tmp"));

  // A link planted at the temporary name is replaced, never written through.
  const fs::path victim = write_file("victim.txt", "keep");
  fs::create_symlink(victim, root() / "config.json.tmp");
  ASSERT_TRUE(files::write_atomic(p, "third", "json.tmp").has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(p), "third");

  // Missing parent folders are not created; the write fails instead.
  auto fail = files::write_atomic(root() / "no/such/dir/x.json", "x", "json.tmp");
  EXPECT_FALSE(fail.has_value());
}

// An owner-only file is 0600 from its first byte, also when it replaces one others could read.
TEST_F(FilesTest, OwnerOnlyWritesAreReadableByTheOwnerAlone) {
  // The mask keeps the permission bits and drops the file type. A failed stat gives 0, which
  // matches none of the expected modes.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const fs::path fresh = root() / "fresh.token";
  ASSERT_TRUE(files::write_atomic(fresh, "a", "tmp", files::FileAccess::owner_only));
  EXPECT_EQ(mode(fresh), 0600u);
  const fs::path shared = write_file("shared.token", "old");
  // The mode is set by hand because the one a new file gets depends on the umask of the process.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_TRUE(files::write_atomic(shared, "new", "tmp", files::FileAccess::owner_only));
  EXPECT_EQ(mode(shared), 0600u);
  EXPECT_EQ(read_file(shared), "new");
}

TEST_F(FilesTest, ConcurrentAtomicWritesNeverMix) {
  const fs::path p = root() / "shared.json";
  std::vector<std::thread> threads;
  // Each thread writes a body made of its own letter, and all of them ask for the same target and
  // the same suffix. Writers that shared one temporary file could mix their letters or cut each
  // other short.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(files::write_atomic(p, body, "json.tmp").has_value());
    });
  }
  for (auto& th : threads) th.join();
  const std::string final_body = read_file(p);
  ASSERT_EQ(final_body.size(), 20000u);
  // Which thread wins is open, but the file must hold one whole body: 20000 bytes, all equal to
  // the first.
  EXPECT_EQ(final_body.find_first_not_of(final_body[0]), std::string::npos);
}

TEST_F(FilesTest, PrivateTempDirIsOwnerOnlyAndRemovedAfterUse) {
  fs::path dir;
  {
    auto tmp = PrivateTempDir::create(root());
    ASSERT_TRUE(tmp.has_value());
    // The path is copied out because the folder's owner is gone at the end of this block, where
    // the removal happens.
    dir = tmp->path();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    auto a = tmp->create_file("piece-", ".mp3");
    auto b = tmp->create_file("piece-", ".mp3");
    ASSERT_TRUE(a && b);
    // Equal prefix and suffix still give two names, and the files exist as soon as the names are
    // returned.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), dir);
    EXPECT_EQ(a->extension(), ".mp3");
    EXPECT_TRUE(fs::is_regular_file(*a));
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FilesTest, FoldersOfEndedRunsAreRemovedAndLiveOnesKept) {
  // This object stays alive to the end of the test, so its folder counts as in use during both
  // sweeps.
  auto live = PrivateTempDir::create(root());
  ASSERT_TRUE(live.has_value());
  fs::create_directory(live->path() / "voice-recorder-chunks");
  // An ended run: its lock file is there, and nothing holds it.
  const fs::path ended = root() / "parlix-ab12CD";
  // The folder holds a subfolder with a file in it, so the removal has to reach all the way down.
  fs::create_directories(ended / "voice-recorder-chunks");
  write_file("parlix-ab12CD/.owner.lock", "");
  write_file("parlix-ab12CD/voice-recorder-chunks/chunk_0004.mp3", "partial");
  // Made by an older build without a lock: removed once it is old, kept while it may be new.
  const fs::path old_lockless = root() / "parlix-old000";
  const fs::path new_lockless = root() / "parlix-new000";
  fs::create_directories(old_lockless);
  fs::create_directories(new_lockless);
  // Two hours is past the age at which a folder without a lock is taken for dead; the other one
  // was made just now.
  fs::last_write_time(old_lockless, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directories(root() / "someone-else");

  // The two are the ended run and the old folder without a lock.
  EXPECT_EQ(remove_dead_run_folders(root()), 2u);
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(old_lockless));
  EXPECT_TRUE(fs::exists(new_lockless));
  EXPECT_TRUE(fs::exists(root() / "someone-else"));
  // A second look changes nothing.
  EXPECT_EQ(remove_dead_run_folders(root()), 0u);
}

}  // namespace
}  // namespace parlix
