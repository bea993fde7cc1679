#pragma once
// Helpers for tests against the private PulseAudio daemon that scripts/with-services starts:
// null sink "speakers" (the default; its monitor is the system sound) and null sink "mic_feed"
// heard by the remap source "parlix_mic" (the default microphone).
#include <filesystem>
#include <string>
#include <future>

namespace parlix::testing {

// True when `pactl info` reaches a server.
bool pulse_available();

// Source outputs (record streams) that this process holds on the server.
int own_source_outputs();

// Writes espeak-ng speech of `text` to a WAV file.
bool speak_to_file(const std::string& text, const std::filesystem::path& wav);

// Plays a file into a sink on a thread of its own; the future is ready at the end of the sound. It asks
// for a short latency, so the null sink renders in small blocks as a sound card would, not in
// bursts of two seconds.
std::future<void> play_into(const std::string& sink, const std::filesystem::path& file);

}  // namespace parlix::testing
