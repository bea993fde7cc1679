/*
 * Plays a WAV cue without holding up the caller: play() parses the bytes, then passes the format
 * and a view of the samples to a detached thread, which opens a stream of its own, writes, waits
 * for the end and closes it. A cue that cannot be played is skipped silently.
 */
#include "platform/linux/pulse_cue_player.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <pulse/simple.h>

#include "base/log.h"

namespace parlix::platform {
namespace {

struct PcmView {
  pa_sample_spec spec{};
  std::span<const unsigned char> data;
};

// Little-endian: the bytes 44 AC 00 00 (hex) give 68 + 172 * 256 = 44100. The top byte is widened
// first, as shifting it as an int could overflow.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The sample format and data chunk of a 16-bit PCM RIFF WAVE; nullopt for anything else.
std::optional<PcmView> parse_wav(std::span<const unsigned char> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<pa_sample_spec> spec;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id(reinterpret_cast<const char*>(wav.data() + at), 4);
    const std::size_t size = le32(wav.data() + at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps `body` within the file, so the subtraction cannot wrap; a chunk
    // that claims more than is left rejects the file.
    if (size > wav.size() - body) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      if (le16(wav.data() + body) != 1 || le16(wav.data() + body + 14) != 16) return std::nullopt;
      spec = pa_sample_spec{PA_SAMPLE_S16LE, le32(wav.data() + body + 4),
                            static_cast<std::uint8_t>(le16(wav.data() + body + 2))};
    } else if (id == "data" && spec) {
      return PcmView{*spec, wav.subspan(body, size)};
    }
    // Chunks are padded to an even length: a 5-byte body at 44 puts the next header at 50.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

void play_blocking(PcmView pcm) {
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "Parlix", PA_STREAM_PLAYBACK, nullptr, "cue", &pcm.spec, nullptr, nullptr, &error);
  if (!stream) return;  // no sound server: silence
  // Draining waits until the server has played what was written; freeing the stream at once would
  // cut the cue off.
  if (pa_simple_write(stream, pcm.data.data(), pcm.data.size(), &error) == 0) pa_simple_drain(stream, &error);
  pa_simple_free(stream);
}

class PulseCuePlayer final : public CuePlayer {
 public:
  void play(std::span<const unsigned char> wav) override {
    auto pcm = parse_wav(wav);
    if (!pcm || !pa_sample_spec_valid(&pcm->spec)) return;
    try {
      std::thread(play_blocking, *pcm).detach();
    } catch (const std::system_error&) {
      // No thread for a cue: it is skipped.
    }
  }
};

}  // namespace

std::shared_ptr<CuePlayer> make_pulse_cue_player() { return std::make_shared<PulseCuePlayer>(); }

}  // namespace parlix::platform
