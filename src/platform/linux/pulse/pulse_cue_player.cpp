#include "platform/linux/pulse/pulse_cue_player.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "platform/linux/pulse/pulse.h"

namespace parlix::platform {
namespace {

struct PcmView {
  pa_sample_spec spec{};
  std::span<const unsigned char> data;
};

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
    if (size > wav.size() - body) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      if (le16(wav.data() + body) != 1 || le16(wav.data() + body + 14) != 16) return std::nullopt;
      spec = pa_sample_spec{PA_SAMPLE_S16LE, le32(wav.data() + body + 4),
                            static_cast<std::uint8_t>(le16(wav.data() + body + 2))};
    } else if (id == "data" && spec) {
      return PcmView{*spec, wav.subspan(body, size)};
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Set by the playing thread once the sound has been played out; the thread may outlive the
// wait for it.
struct Played {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

std::chrono::milliseconds length_of(const PcmView& pcm) {
  const std::uint64_t bytes_per_second = pa_bytes_per_second(&pcm.spec);
  return std::chrono::milliseconds(bytes_per_second ? pcm.data.size() * 1000 / bytes_per_second : 0);
}

class PulseCuePlayer final : public CuePlayer {
 public:
  explicit PulseCuePlayer(std::shared_ptr<pulse::Context> pulse) : pulse_(std::move(pulse)) {}

  void play(std::span<const unsigned char> wav) override { start(wav, nullptr); }

  void play_to_end(std::span<const unsigned char> wav) override {
    auto played = std::make_shared<Played>();
    const auto pcm = start(wav, played);
    if (!pcm) return;
    std::unique_lock lock(played->mutex);
    if (!played->changed.wait_for(lock, length_of(*pcm) + kCueEndMargin, [&] { return played->done; }))
      log::line("AUDIO", "Cue still playing after its length; going on");
  }

 private:
  // The sound on a thread of its own; nullopt when it cannot be played at all.
  std::optional<PcmView> start(std::span<const unsigned char> wav, std::shared_ptr<Played> played) {
    auto pcm = parse_wav(wav);
    if (!pcm || !pa_sample_spec_valid(&pcm->spec)) return std::nullopt;
    try {
      // The thread keeps the context: it may outlive this player.
      std::thread([pcm = *pcm, played = std::move(played), pulse = pulse_] {
        // No sound server: silence.
        if (auto c = pulse->connection()) pulse::play_pcm(**c, pcm.spec, pcm.data, length_of(pcm) + kCueEndMargin);
        if (!played) return;
        std::lock_guard lock(played->mutex);
        played->done = true;
        played->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for a cue: it is skipped.
      return std::nullopt;
    }
    return pcm;
  }

  std::shared_ptr<pulse::Context> pulse_;
};

}  // namespace

std::shared_ptr<CuePlayer> make_pulse_cue_player(std::shared_ptr<pulse::Context> pulse) {
  return std::make_shared<PulseCuePlayer>(std::move(pulse));
}

}  // namespace parlix::platform
