#pragma once
// The two embedded cue sounds and their playback.
#include <span>

#include "platform/cue_player.h"

namespace parlix::sounds {

enum class Sound {
  toggle,  // meeting start and stop
  ptt,     // push-to-talk start and stop, language switch
};

// The embedded WAV bytes (live for the process).
std::span<const unsigned char> bytes(Sound sound);

// Starts the sound and returns at once; never fails.
void play_wav_async(platform::CuePlayer& player, Sound sound);
// Plays the sound and returns once it has been played out (bounded; see CuePlayer).
void play_wav_to_end(platform::CuePlayer& player, Sound sound);

}  // namespace parlix::sounds
