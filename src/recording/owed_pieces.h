#pragma once
// The owed-pieces store: copies of a recording's pieces whose texts were still owed when it
// ended, kept beside the sessions so a quit loses none of them.
//   <storage folder>/.owed-pieces/<session id>/owed.json       {"language": "<code>"}
//   <storage folder>/.owed-pieces/<session id>/0007_03-30.mp3  piece 7, ending at 03:30
// A copy is ".landing" before its extension once its text may have reached the transcript, so a
// later run does not write that text twice. Copies are made through a temporary sibling, so a
// copy that is there is whole; a half-made one is removed when the folder is read.
//
// How a recording uses it: `Recording::finalise` gives the transcriber 5 s, then copies every
// piece still owed here and puts the still-being-transcribed line at its place
// (`write_owed_markers`). `run_out` then waits, until none is owed or the shutdown, while the
// transcriber puts each text in place of its marker under `sessions::session_ids_lock`, into
// the transcript as it is named then, and removes its copy. A piece that fails for good gets
// the failed-segment marker and loses its copy; one whose failure may pass (network, time-out,
// a busy vendor, a refused key) keeps its line and its copy for `KeptPieces`; a piece whose
// session was deleted meanwhile loses its copy unwritten.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace parlix::recording {

struct Piece {
  std::uint32_t index = 0;
  std::string label;           // "MM:SS" at the end of the piece
  std::filesystem::path file;  // empty when the piece file could not be made
  std::string file_error;      // why, when there is no file
};

// <storage folder>/.owed-pieces: one folder per session, named by the session's id when its
// recording ended. A piece's copy goes once its text is in the transcript, once it failed after
// its retries (its marker stays), or once its session is gone.
std::filesystem::path owed_pieces_folder(const std::filesystem::path& storage_folder);

// The sessions with a folder in the store, by id (listed at start, before a recording of this
// run can keep any).
std::vector<std::string> find_kept_sessions(const std::filesystem::path& storage_folder);

// Copies of the pieces' files in `folder`, beside the record of the language: those made
// (index -> copy), and the first failure.
struct KeptCopies {
  std::map<std::uint32_t, std::filesystem::path> files;
  std::optional<IoError> error;
};
KeptCopies keep_pieces(const std::filesystem::path& folder, std::string_view language,
                       const std::vector<Piece>& pieces);

// The pieces kept in `folder`, by index; what a killed copy left half made is removed.
std::vector<Piece> kept_pieces(const std::filesystem::path& folder);
// The language the pieces in `folder` were recorded in; none when its record is missing or
// unreadable.
std::optional<std::string> kept_language(const std::filesystem::path& folder);

// Whether the copy's text may have reached the transcript already.
bool is_landing(const std::filesystem::path& copy);
// The copy's name once its text may reach the transcript (the same path when it is already).
std::filesystem::path landing_path(const std::filesystem::path& copy);

// The last copy of `folder` is gone: its record and the folder go, and the store's folder too
// when no other session has pieces there.
void remove_emptied_folder(const std::filesystem::path& folder);
// A session's folder with all it holds, and the store's folder when that leaves it empty.
void remove_kept_session(const std::filesystem::path& folder);

}  // namespace parlix::recording
