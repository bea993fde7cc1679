#pragma once
// Where MPEG audio Layer III frames begin and end in a run of bytes, read from their headers, so
// a stream of frames can be cut into files between two frames.
#include <cstddef>
#include <span>

namespace parlix::mp3_frames {

// The length in bytes of the Layer III frame whose header starts `bytes` (header included), or 0
// when they start with no such header (too short, no sync, another layer, a reserved or free
// rate).
std::size_t frame_length(std::span<const unsigned char> bytes);

// The audio length in seconds of the frame whose header starts `bytes`; 0 where frame_length is.
double frame_seconds(std::span<const unsigned char> bytes);

// Where the first frame that does not end within `bytes` begins: the length of the whole frames
// at their start. Bytes at a place where no frame header stands cannot be cut there, so the rest
// from that place is counted whole.
std::size_t whole_frames_length(std::span<const unsigned char> bytes);

}  // namespace parlix::mp3_frames
