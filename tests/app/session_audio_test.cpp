/*
 * Checks the rules for serving session audio without a server: how a path is decoded, which
 * content type and byte range it leads to, and which files may be opened at all. The text rules
 * are tested with tables of plain strings and need no files. The folder rules run in a temporary
 * home with real files and symbolic links, because their results depend on what the paths resolve
 * to on disk. One of those tests also captures the log, to tell the reasons for a refusal apart.
 */
#include "app/session_audio.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "library/settings_json.h"
#include "support/temp_home.h"

namespace parlix::session_audio {
namespace {

namespace fs = std::filesystem;

TEST(SessionAudio, ContentTypeFollowsTheEndingInAnyCase) {
  // The ending needs its dot: the bare name "mp3" falls back to the general type, as do an unknown
  // ending and an empty path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b.mp3", "audio/mpeg"},
      {"/a/b.MPGA", "audio/mpeg"},
      {"x.mpeg", "audio/mpeg"},
      {"x.wav", "audio/wav"},
      {"x.M4A", "audio/mp4"},
      {"x.mp4", "audio/mp4"},
      {"x.aac", "audio/mp4"},
      {"x.ogg", "audio/ogg"},
      {"x.oga", "audio/ogg"},
      {"x.flac", "audio/flac"},
      {"x.webm", "audio/webm"},
      {"x.md", "application/octet-stream"},
      {"mp3", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(content_type(path), type);
  }
}

TEST(SessionAudio, DecodesPercentEscapesOnly) {
  EXPECT_EQ(decode_path("%2Fhome%2Fa%20b%2Fx.mp3"), "/home/a b/x.mp3");
  // A plus sign stays a plus and does not become a space. Escapes with wrong or missing digits are
  // kept as they stand.
  EXPECT_EQ(decode_path("a+b%zz%4"), "a+b%zz%4");
  EXPECT_EQ(decode_path("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_path("bad%FF"), "bad%FF") << "not UTF-8 once decoded: kept as sent";
}

TEST(SessionAudio, RangesOverAThousandBytes) {
  using Kind = ByteRange::Kind;
  // start and end are inclusive and are compared only for Kind::part; the zeros in the other rows
  // are fillers.
  struct Case {
    std::string header;
    Kind kind;
    std::uint64_t start, end;
  };
  // Comes to 7,786 characters, all of them well-formed ranges within the file.
  std::string many = "bytes=";
  for (int i = 0; i < 1000; ++i) many += fmt::format("{}-{},", i, i);
  // Without the 102,400 trailing spaces this would be the ordinary range 0-1, so only its length
  // can get it refused.
  const std::string long_header = "bytes=0-1" + std::string(100 * 1024, ' ');
  // The file size is 1000, so 999 is the last offset: -500 starts at 1000 - 500 = 500, and -5000
  // is cut back to 0. Of several ranges the first that can be met is used, so 2000-3000 is passed
  // over for 10-20. One malformed item, as in 0-1,x, voids the whole header. A number too large
  // for 64 bits counts as past the end, not as malformed.
  const Case cases[] = {
      {"bytes=0-", Kind::part, 0, 999},
      {"bytes=-500", Kind::part, 500, 999},
      {"bytes=200-99999", Kind::part, 200, 999},
      {"bytes=10-20", Kind::part, 10, 20},
      {"bytes=-5000", Kind::part, 0, 999},
      {"bytes=0-1,5-6", Kind::part, 0, 1},
      {"bytes=2000-3000, 10-20", Kind::part, 10, 20},
      {"BYTES=7-7", Kind::part, 7, 7},
      {"bytes=1000-", Kind::unsatisfiable, 0, 0},
      {"bytes=-0", Kind::unsatisfiable, 0, 0},
      {"bytes=1000-2000,3000-", Kind::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", Kind::unsatisfiable, 0, 0},
      // Not a valid byte range: ignored, the whole file goes out.
      {"bytes=abc", Kind::whole, 0, 0},
      {"bytes=", Kind::whole, 0, 0},
      {"items=0-1", Kind::whole, 0, 0},
      {"bytes=abc-10", Kind::whole, 0, 0},
      {"bytes=500-100", Kind::whole, 0, 0},
      {"bytes=+5-6", Kind::whole, 0, 0},
      {"bytes=5--6", Kind::whole, 0, 0},
      {"bytes=0-1,x", Kind::whole, 0, 0},
      {"bytes=0-5\x01", Kind::whole, 0, 0},
      {"bytes=,", Kind::whole, 0, 0},
      // Too much to look at: refused without work.
      {many, Kind::unsatisfiable, 0, 0},
      {long_header, Kind::unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange r = parse_range(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::part) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

using ResolveInside = parlix::testing::TempHome;

TEST_F(ResolveInside, OnlyFilesInsideTheStorageFolder) {
  const fs::path storage = root() / "store";
  const fs::path file = write_file("store/2024-01-01_10-00-00_Gesprek.mp3", "abc");
  // This folder's name begins with "store" as well, so comparing paths as plain text would wrongly
  // take it for the storage folder.
  write_file("store-other/x.mp3", "abc");
  write_file("outside.mp3", "abc");
  fs::create_symlink(root() / "outside.mp3", storage / "link.mp3");

  const auto ok = resolve_inside(file.string(), storage);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(file));
  // Through a link to the storage folder itself, as the setting may name it.
  fs::create_symlink(storage, root() / "store-link");
  // The file is named by its direct path and the folder through a link, so this holds only when
  // both are resolved before they are compared.
  EXPECT_TRUE(resolve_inside(file.string(), root() / "store-link"));

  // Besides paths that lead outside or name nothing, the storage folder itself, a relative path
  // and an empty one are refused.
  const std::string refused[] = {
      (storage / "../outside.mp3").string(),
      (root() / "store-other/x.mp3").string(),
      (storage / "link.mp3").string(),
      (storage / "missing.mp3").string(),
      storage.string(),
      "store/2024-01-01_10-00-00_Gesprek.mp3",
      "",
      (storage / "a\nb.mp3").string(),
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(resolve_inside(path, storage));
  }

  // The log tells which step refused: a path that names nothing, or one that lies outside.
  std::vector<std::string> lines;
  // The sink holds a reference to lines and has to be removed before that goes out of scope. Only
  // EXPECT checks stand in between, so a failure cannot skip the reset.
  log::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(resolve_inside((storage / "missing.mp3").string(), storage));
  EXPECT_FALSE(resolve_inside((storage / "link.mp3").string(), storage));
  log::set_sink(nullptr);
  const std::string canonical_storage = fs::canonical(storage).string();
  // The missing file logs one line; the link logs two, first the resolved paths and then the
  // refusal. ASSERT stops the test here, before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 3U) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[audiostream] Cannot canonicalize '" + (storage / "missing.mp3").string() + "': "))
      << lines[0];
  // The file is logged by the link's target, not by the link's own name.
  EXPECT_EQ(lines[1],
            "[audiostream] storage=" + canonical_storage + ", file=" + fs::canonical(root() / "outside.mp3").string());
  EXPECT_TRUE(lines[2].starts_with("[audiostream] Blocked access outside storage: ")) << lines[2];
}

TEST_F(ResolveInside, StorageFolderComesFromTheSettingsFileOrTheDefault) {
  const fs::path settings = root() / "config.json";
  EXPECT_EQ(storage_dir_from_settings(settings), home() / "Documents/Parlix") << "no file yet";
  settings::Settings custom;
  custom.storage_path = "/srv/audio";
  // Written through the real serializer, so the test keeps to the settings format without spelling
  // it out.
  write_file("config.json", settings::serialize_settings(custom));
  EXPECT_EQ(storage_dir_from_settings(settings), "/srv/audio");
  // Unreadable JSON gives the default folder, just as a missing file does.
  write_file("config.json", "{broken");
  EXPECT_EQ(storage_dir_from_settings(settings), home() / "Documents/Parlix");
}

}  // namespace
}  // namespace parlix::session_audio
