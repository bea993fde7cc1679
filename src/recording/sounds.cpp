/*
 * Looks up a cue's WAV file among the embedded resources and hands its bytes to the player.
 */
#include "recording/sounds.h"

#include "parlix_resources.h"

namespace parlix::sounds {

std::span<const unsigned char> bytes(Sound sound) {
  const auto* file = resources::find(sound == Sound::toggle ? "/toggle_sound.wav" : "/ptt_sound.wav");
  // An empty span means not found; both play functions then stay silent.
  if (!file) return {};
  return file->bytes;
}

void play_wav_async(platform::CuePlayer& player, Sound sound) {
  const auto wav = bytes(sound);
  if (!wav.empty()) player.play(wav);
}

void play_wav_to_end(platform::CuePlayer& player, Sound sound) {
  const auto wav = bytes(sound);
  if (!wav.empty()) player.play_to_end(wav);
}

}  // namespace parlix::sounds
