/*
 * Checks that the session index and the catalogue of names come back from their encoded bytes, and
 * from the cache, as they went in, and that damaged or foreign data gives no value instead of a
 * partial one. The first tests encode and decode in memory. The fixture tests save below a
 * temporary home and load by the folder the data is about. Fixed stamps and a sample index serve
 * both, and the comparison goes field by field so that a failure names the field.
 */
#include "library/session_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/temp_home.h"

namespace parlix::sessions {
namespace {
namespace fs = std::filesystem;

// Varies inode, size and both times with n, so that mixed-up stamps show: stamp(1) has inode 1001
// and size 5001, stamp(2) has 1002 and 5002.
FileStamp stamp(int n) {
  FileStamp s;
  s.device = 2049;
  s.inode = 1000 + static_cast<ino_t>(n);
  s.size = 5000 + n;
  s.modified = {1700000000 + n, 123456789};
  s.changed = {1700000001 + n, 987654321};
  return s;
}

SessionIndex sample() {
  SessionIndex index;
  index.folder = "/home/u/Documents/Parlix";
  index.entries.push_back({"2025-01-01_10-00-00_Gesprek.md", stamp(1), {1800, true, "recording", "Eerste stuk"}, {}});
  // A lone 0xe9 is not valid UTF-8. File names are plain bytes on Linux, so this one must survive
  // unchanged. The entry also covers zero and empty facts together with an upgrade.
  index.entries.push_back({"2025-01-02_10-00-00_Caf\xe9.md",
                           stamp(2),
                           {0, false, "", ""},
                           SessionIndex::Upgrade{stamp(3), "Beter stuk, \xc3\xa9\n"}});
  return index;
}

void expect_same(const SessionIndex& a, const SessionIndex& b) {
  EXPECT_EQ(a.folder, b.folder);
  // A fatal failure leaves this helper at once, so the loop below cannot index past the end of a
  // shorter b.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto &x = a.entries[i], &y = b.entries[i];
    SCOPED_TRACE(x.file_name);
    EXPECT_EQ(x.file_name, y.file_name);
    EXPECT_EQ(x.stamp, y.stamp);
    EXPECT_EQ(x.facts.duration_seconds, y.facts.duration_seconds);
    EXPECT_EQ(x.facts.has_checklist, y.facts.has_checklist);
    EXPECT_EQ(x.facts.source, y.facts.source);
    EXPECT_EQ(x.facts.text, y.facts.text);
    // Both must agree on having an upgrade before either one is dereferenced.
    ASSERT_EQ(x.upgrade.has_value(), y.upgrade.has_value());
    if (x.upgrade) {
      EXPECT_EQ(x.upgrade->stamp, y.upgrade->stamp);
      EXPECT_EQ(x.upgrade->preview, y.upgrade->preview);
    }
  }
}

TEST(SessionIndex, RoundTripsEveryField) {
  for (const SessionIndex& index : {sample(), SessionIndex{"/empty", {}}}) {
    SCOPED_TRACE(index.folder);
    const auto decoded = decode_index(encode_index(index));
    ASSERT_TRUE(decoded);
    expect_same(*decoded, index);
  }
}

TEST(SessionIndex, DamagedOrForeignBytesAreNoIndex) {
  const std::string good = encode_index(sample());
  // The undamaged bytes have to decode first, or the cases below would pass without showing
  // anything.
  ASSERT_TRUE(decode_index(good));
  const auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    // One bit changes and the length stays, so a check of sizes alone would not notice.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  // The fixed offsets below rest on the encoding's layout. If that layout changes they must move
  // along, or a case no longer tests what its name says.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another file", "---\nduration: 5\n---\n"},
      {"another version",
       [&] {
         std::string bytes = good;
         bytes[7] = '\x02';
         return bytes;
       }()},
      {"cut after the header", good.substr(0, 16)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"a byte of the folder changed", flipped(20)},
      {"a byte of a text changed", flipped(good.size() - 3)},
      {"the checksum changed", flipped(9)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_index(c.bytes)) << c.what;
}

class SessionIndexFiles : public testing::TempHome {};

TEST_F(SessionIndexFiles, SavedIndexLoadsForItsFolderOnly) {
  const fs::path cache = root() / "cache/parlix";
  EXPECT_FALSE(load_index(cache, sample().folder)) << "none saved yet";
  ASSERT_TRUE(save_index(cache, sample()));
  // The cache folder is created by the save, open to its owner alone (mode 0700).
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto loaded = load_index(cache, sample().folder);
  ASSERT_TRUE(loaded);
  expect_same(*loaded, sample());
  EXPECT_FALSE(load_index(cache, "/home/u/elders"));

  // An index that names another folder, under this folder's file name, is not this folder's.
  SessionIndex other = sample();
  other.folder = "/somewhere/else";
  // Written directly, bypassing save_index, so that the file name belongs to one folder and the
  // content to another. The folder stored inside has to be compared too.
  ASSERT_TRUE(files::write_atomic(index_path(cache, sample().folder), encode_index(other), "tmp"));
  EXPECT_FALSE(load_index(cache, sample().folder));
  EXPECT_NE(index_path(cache, "/a"), index_path(cache, "/b"));
}

// The saved names: every field back as it was written, for their folder only; damaged or
// foreign bytes, or spans outside the names, are none.
TEST_F(SessionIndexFiles, SavedCatalogueLoadsForItsFolderOnly) {
  const fs::path cache = root() / "cache/parlix";
  const fs::path folder = root() / "store";
  fs::create_directories(folder);
  // Covers a session with audio and an upgrade, one with a summary, and a name without a date.
  for (const std::string name :
       {"2025-01-02_10-00-00_Twee.md", "2025-01-02_10-00-00_Twee.mp3", "2025-01-02_10-00-00_Twee_upgrade.md",
        "2025-01-01_10-00-00_Een.md", "2025-01-01_10-00-00_Een_summary.md", "zonder datum.md"})
    std::ofstream(folder / name) << "x";
  const auto catalogue = catalogue_of(folder);
  ASSERT_TRUE(catalogue);
  EXPECT_FALSE(load_catalogue(cache, folder)) << "none saved yet";
  ASSERT_TRUE(save_catalogue(cache, folder, stamp(7), *catalogue));
  const auto loaded = load_catalogue(cache, folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->folder, folder.native());
  // stamp(7) is not the real folder's stamp, yet the load succeeds: it returns the saved stamp and
  // leaves comparing it with the folder to the caller.
  EXPECT_EQ(loaded->stamp, stamp(7));
  EXPECT_TRUE(loaded->catalogue.same_as(*catalogue));
  ASSERT_EQ(loaded->catalogue.days.size(), catalogue->days.size());
  for (std::size_t i = 0; i < catalogue->days.size(); ++i) {
    EXPECT_EQ(loaded->catalogue.days[i].day, catalogue->days[i].day);
    EXPECT_EQ(loaded->catalogue.days[i].count, catalogue->days[i].count);
  }
  EXPECT_FALSE(load_catalogue(cache, root() / "elders"));

  const std::string bytes = encode_catalogue(folder.native(), stamp(7), *catalogue);
  // Cuts at nothing, two early places and just before the last byte. Each must be refused without
  // reading past the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{20}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_catalogue(bytes.substr(0, cut)));
  }
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x20;
  EXPECT_FALSE(decode_catalogue(flipped));
  // A span past the names, under a checksum that fits: not a catalogue either.
  Catalogue wrong = *catalogue;
  // One more than the length of all stems together, so the span runs out of the text wherever it
  // starts. Encoding afterwards gives a matching checksum, which leaves the range check as the one
  // thing that can refuse it.
  wrong.entries[0].stem_size = static_cast<std::uint16_t>(wrong.stems.size() + 1);
  EXPECT_FALSE(decode_catalogue(encode_catalogue(folder.native(), stamp(7), wrong)));
  EXPECT_FALSE(decode_catalogue(encode_index(sample()))) << "an index is no catalogue";
}

}  // namespace
}  // namespace parlix::sessions
