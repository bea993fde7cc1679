/*
 * Stores owed pieces as plain files whose names carry the index, the end label and whether the
 * text may have landed, with only the language in a JSON record beside them. keep_pieces fills a
 * session's folder, kept_pieces parses the names back into pieces for a later run, and the landing
 * functions give a copy its second name. No lock is taken here, so a folder must not be read while
 * keep_pieces still fills it: reading deletes temporary files.
 */
#include "recording/owed_pieces.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLanding = ".landing";
constexpr std::string_view kKeptRecord = "owed.json";

// The colon becomes a dash because Windows allows none in a file name; parse_kept turns it back.
// Four digits is a minimum width, so piece 12345 keeps all five.
std::string kept_name(const Piece& piece) {
  std::string label = piece.label;
  std::ranges::replace(label, ':', '-');
  return fmt::format("{:04}_{}.mp3", piece.index, label);
}

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so an empty part is refused on its own.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The piece a kept file holds; none for any other name.
std::optional<Piece> parse_kept(const fs::path& file) {
  if (file.extension() != ".mp3") return std::nullopt;
  std::string stem = file.stem().string();
  // 0007_03-30.landing.mp3 has the stem 0007_03-30.landing; without the mark it parses like any
  // other copy.
  if (stem.ends_with(kLanding)) stem.resize(stem.size() - kLanding.size());
  const auto under = stem.find('_');
  const auto dash = stem.find('-', under == std::string::npos ? 0 : under);
  if (under == std::string::npos || dash == std::string::npos) return std::nullopt;
  const std::string_view index = std::string_view(stem).substr(0, under);
  const std::string_view minutes = std::string_view(stem).substr(under + 1, dash - under - 1);
  const std::string_view seconds = std::string_view(stem).substr(dash + 1);
  if (!all_digits(index) || !all_digits(minutes) || !all_digits(seconds)) return std::nullopt;
  const auto number = text::parse_unsigned(index, UINT32_MAX);
  if (!number) return std::nullopt;
  Piece piece;
  piece.index = static_cast<std::uint32_t>(*number);
  // The digits go back unchanged, so the label still matches the piece's line in the transcript,
  // which is found by it.
  piece.label = fmt::format("{}:{}", minutes, seconds);
  piece.file = file;
  return piece;
}

// Through a temporary sibling, so a copy that is there is whole.
std::expected<void, IoError> copy_atomic(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path tmp = files::temp_sibling(to, "mp3.tmp");
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (!ec) return {};
  // A separate code, so the clean-up does not overwrite the error that is returned.
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return std::unexpected(IoError{ec, {}});
}

}  // namespace

fs::path owed_pieces_folder(const fs::path& storage_folder) { return storage_folder / ".owed-pieces"; }

std::vector<std::string> find_kept_sessions(const fs::path& storage_folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(owed_pieces_folder(storage_folder), ec)) {
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the second test to be left out.
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) ids.push_back(entry.path().filename().string());
  }
  std::ranges::sort(ids);
  return ids;
}

// Without the folder or the record nothing is copied; a failed copy is skipped and the rest are
// still made. With pieces 7, 8 and 9 and a failure at 8, files holds 7 and 9 and error tells of 8.
KeptCopies keep_pieces(const fs::path& folder, std::string_view language, const std::vector<Piece>& pieces) {
  KeptCopies kept;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {{}, IoError{ec, {}}};
  // Written before the copies, so a quit part-way leaves no copy without its language.
  if (auto written =
          files::write_atomic(folder / kKeptRecord, json::dump(json::Json{{"language", language}}), "json.tmp");
      !written)
    return {{}, written.error()};
  for (const auto& piece : pieces) {
    const fs::path copy = folder / kept_name(piece);
    if (auto copied = copy_atomic(piece.file, copy); !copied) {
      if (!kept.error) kept.error = copied.error();
      continue;
    }
    kept.files[piece.index] = copy;
  }
  return kept;
}

std::vector<Piece> kept_pieces(const fs::path& folder) {
  std::vector<Piece> pieces;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".tmp") {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    } else if (auto piece = parse_kept(entry.path())) {
      pieces.push_back(std::move(*piece));
    }
  }
  // A directory is listed in no fixed order.
  std::ranges::sort(pieces, {}, &Piece::index);
  return pieces;
}

std::optional<std::string> kept_language(const fs::path& folder) {
  auto text = files::read_text(folder / kKeptRecord);
  if (!text) return std::nullopt;
  auto record = json_fields::parse_object(*text);
  if (!record) return std::nullopt;
  auto language = json_fields::optional_string(*record, "language");
  return language ? *language : std::nullopt;
}

bool is_landing(const fs::path& copy) { return copy.stem().string().ends_with(kLanding); }

fs::path landing_path(const fs::path& copy) {
  if (is_landing(copy)) return copy;
  return copy.parent_path() / (copy.stem().string() + std::string(kLanding) + ".mp3");
}

void remove_emptied_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kKeptRecord, ignored);
  // remove takes only an empty folder, so the record has to go first, and a copy still here keeps
  // the folder.
  fs::remove(folder, ignored);
  fs::remove(folder.parent_path(), ignored);  // only when no other session has pieces there
}

void remove_kept_session(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::remove(folder.parent_path(), ignored);
}

}  // namespace parlix::recording
