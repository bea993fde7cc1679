/*
 * Decodes an audio file through FFmpeg into mono float samples, a frame at a time. Opening picks
 * the best audio stream, starts its decoder and keeps both in State, which the later calls share.
 * Each call to next empties the decoder before reading another packet, mixes the frame down by its
 * sample format and returns as soon as samples were added. The sample rate can change with the
 * first frame, so read it after next has returned true.
 */
#include "media/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/try.h"

namespace parlix::decode {
namespace {

std::string av_error_text(int err) {
  // Zero-filled, so the result is a terminated string even if av_strerror writes nothing.
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Integer formats follow FFmpeg's scaling: full scale maps to [-1, 1).
template <class T>
float sample_at(const uint8_t* plane, std::size_t i);
template <>
float sample_at<uint8_t>(const uint8_t* p, std::size_t i) {
  // Unsigned samples are centred on 128: 0 gives -1, 128 gives 0 and 255 gives about 0.992.
  return (static_cast<float>(p[i]) - 128.0f) / 128.0f;
}
template <>
float sample_at<int16_t>(const uint8_t* p, std::size_t i) {
  int16_t v;
  // Copied rather than read through a cast pointer, which would need the plane to be aligned for
  // the type.
  std::memcpy(&v, p + i * sizeof v, sizeof v);
  return static_cast<float>(v) / 32768.0f;
}
template <>
float sample_at<int32_t>(const uint8_t* p, std::size_t i) {
  int32_t v;
  std::memcpy(&v, p + i * sizeof v, sizeof v);
  return static_cast<float>(static_cast<double>(v) / 2147483648.0);
}
template <>
float sample_at<int64_t>(const uint8_t* p, std::size_t i) {
  int64_t v;
  std::memcpy(&v, p + i * sizeof v, sizeof v);
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
template <>
float sample_at<float>(const uint8_t* p, std::size_t i) {
  float v;
  std::memcpy(&v, p + i * sizeof v, sizeof v);
  // Float samples are neither scaled nor clamped, so values beyond full scale pass through.
  return v;
}
template <>
float sample_at<double>(const uint8_t* p, std::size_t i) {
  double v;
  std::memcpy(&v, p + i * sizeof v, sizeof v);
  return static_cast<float>(v);
}

// Mono: one channel as it is; more: the sum of the frame's channels divided by their count.
template <class T>
void append_mono(const AVFrame* f, bool planar, std::vector<float>& out) {
  const int channels = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 1;
  const std::size_t frames = static_cast<std::size_t>(f->nb_samples);
  const std::size_t base = out.size();
  out.resize(base + frames);
  // Taken after the resize, which may move the buffer; samples already in out stay in front.
  float* dst = out.data() + base;
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) dst[i] = sample_at<T>(f->extended_data[0], i);
    return;
  }
  // Dividing by the count keeps the mix within the range of its channels: 0.5 and -0.25 give
  // 0.125.
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) {
      // Planar audio has one plane per channel, packed audio interleaves them in plane 0: in
      // stereo, frame 5 of channel 1 is sample 5 * 2 + 1 = 11. extended_data also reaches planes
      // beyond the eight that data can hold.
      sum += planar ? sample_at<T>(f->extended_data[c], i)
                    : sample_at<T>(f->extended_data[0], i * static_cast<std::size_t>(channels) + c);
    }
    dst[i] = sum * scale;
  }
}

// Switches on the packed counterpart of the format, so planar and packed 16-bit share one case and
// differ only in the planar flag. An unsupported format returns false with out untouched.
bool append_frame(const AVFrame* f, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: append_mono<uint8_t>(f, planar, out); return true;
    case AV_SAMPLE_FMT_S16: append_mono<int16_t>(f, planar, out); return true;
    case AV_SAMPLE_FMT_S32: append_mono<int32_t>(f, planar, out); return true;
    case AV_SAMPLE_FMT_S64: append_mono<int64_t>(f, planar, out); return true;
    case AV_SAMPLE_FMT_FLT: append_mono<float>(f, planar, out); return true;
    case AV_SAMPLE_FMT_DBL: append_mono<double>(f, planar, out); return true;
    default: return false;
  }
}

}  // namespace

// What one decoder owns and how far it has come. Members are destroyed in reverse order, so the
// codec context goes before the container. rate starts as the declared value and is replaced once,
// by the first non-empty frame that names a rate.
struct MonoDecoder::State {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
  int stream_index = -1;
  std::uint32_t rate = 0;
  bool rate_from_frames = false;
  bool input_ended = false;  // the flush packet has been sent
  bool drained = false;
  bool warned_format = false;
};

MonoDecoder::MonoDecoder(std::unique_ptr<State> s) : state_(std::move(s)) {}
// The move operations and destructor are defined here because State is complete only in this file.
// A moved-from decoder has no state and must not be used.
MonoDecoder::MonoDecoder(MonoDecoder&&) noexcept = default;
MonoDecoder& MonoDecoder::operator=(MonoDecoder&&) noexcept = default;
MonoDecoder::~MonoDecoder() = default;

std::expected<MonoDecoder, std::string> MonoDecoder::open(const std::filesystem::path& path) {
  // Opening is checked on its own so that a missing file and an unknown container read differently.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("open audio: " + std::string(std::strerror(errno)));
  ::close(fd);

  auto s = std::make_unique<State>();
  AVFormatContext* raw = nullptr;
  // On failure FFmpeg frees the context itself; on success State takes it over before the next
  // return, so later failures close the input.
  if (int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); err < 0) {
    return std::unexpected("probe format: " + av_error_text(err));
  }
  s->format.reset(raw);
  if (int err = avformat_find_stream_info(raw, nullptr); err < 0) {
    return std::unexpected("probe format: " + av_error_text(err));
  }
  const AVCodec* codec = nullptr;
  s->stream_index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s->stream_index == AVERROR_STREAM_NOT_FOUND) return std::unexpected("no default audio track");
  if (s->stream_index < 0 && s->stream_index != AVERROR_DECODER_NOT_FOUND) {
    return std::unexpected("no default audio track");
  }
  // An audio track exists here but nothing can decode it, which is reported apart from a file
  // without audio.
  if (s->stream_index == AVERROR_DECODER_NOT_FOUND || codec == nullptr) {
    return std::unexpected("make decoder: no decoder for this codec");
  }
  const AVCodecParameters* par = raw->streams[s->stream_index]->codecpar;
  if (par->sample_rate < 0) return std::unexpected("unknown sample rate");
  s->codec.reset(avcodec_alloc_context3(codec));
  if (!s->codec) return std::unexpected("make decoder: out of memory");
  if (int err = avcodec_parameters_to_context(s->codec.get(), par); err < 0) {
    return std::unexpected("make decoder: " + av_error_text(err));
  }
  if (int err = avcodec_open2(s->codec.get(), codec, nullptr); err < 0) {
    return std::unexpected("make decoder: " + av_error_text(err));
  }
  if (par->sample_rate == 0 && s->codec->sample_rate == 0) return std::unexpected("invalid sample rate (0)");
  // Only a first value: a stream declared as 22050 Hz may decode to 44100 Hz frames, and next then
  // corrects it.
  s->rate = static_cast<std::uint32_t>(par->sample_rate > 0 ? par->sample_rate : s->codec->sample_rate);
  return MonoDecoder(std::move(s));
}

std::uint32_t MonoDecoder::sample_rate() const { return state_->rate; }

std::optional<double> MonoDecoder::declared_duration_seconds() const {
  const AVFormatContext* f = state_->format.get();
  // The container's duration counts microseconds: 90500000 is 90.5 seconds. Failing that, the
  // stream's own counts in its time base: 441000 at 1/44100 is 10 seconds. An unset duration is
  // negative in FFmpeg, so the tests for more than zero skip it too.
  if (f->duration > 0) return static_cast<double>(f->duration) / AV_TIME_BASE;
  const AVStream* st = f->streams[state_->stream_index];
  if (st->duration > 0) return static_cast<double>(st->duration) * av_q2d(st->time_base);
  return std::nullopt;
}

// Appends to out and returns true once a frame has added samples, or false at the end of the
// audio. Since it returns right after out grows, an error leaves out as it was. drained stays set,
// so calls after the end return false without touching the decoder.
std::expected<bool, std::string> MonoDecoder::next(std::vector<float>& out) {
  State& s = *state_;
  const std::size_t before = out.size();
  while (!s.drained) {
    // Take every frame the decoder holds before feeding it more.
    const int got = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (got == 0) {
      AVFrame* f = s.frame.get();
      if (f->nb_samples > 0) {
        if (f->sample_rate > 0 && !s.rate_from_frames) {
          s.rate = static_cast<std::uint32_t>(f->sample_rate);
          s.rate_from_frames = true;
        }
        // A skipped frame adds nothing, so the loop goes on to the next; the flag limits the log
        // to one line per decoder.
        if (!append_frame(f, out) && !s.warned_format) {
          s.warned_format = true;
          log::line("chunked", "skipping frames of unsupported sample format {}", f->format);
        }
      }
      av_frame_unref(f);
      if (out.size() > before) return true;
      continue;
    }
    if (got == AVERROR_EOF) {
      s.drained = true;
      break;
    }
    if (got == AVERROR_INVALIDDATA) continue;  // a damaged frame costs only its own audio
    // EAGAIN is the one code that passes on from here: the decoder holds no finished frame and
    // wants another packet.
    if (got != AVERROR(EAGAIN)) return std::unexpected("decode packet: " + av_error_text(got));

    // After the flush there is nothing left to feed, so a decoder still asking for input is taken
    // as finished instead of looping.
    if (s.input_ended) {
      s.drained = true;
      break;
    }
    const int read = av_read_frame(s.format.get(), s.packet.get());
    // A read error with the input at its end also counts as the end, so a file cut off in its last
    // packet keeps the audio before it.
    if (read == AVERROR_EOF || (read < 0 && avio_feof(s.format->pb))) {
      s.input_ended = true;
      // A null packet starts draining: frames the codec held back come out of the following
      // receive calls until it reports the end.
      avcodec_send_packet(s.codec.get(), nullptr);
      continue;
    }
    if (read < 0) return std::unexpected("read packet: " + av_error_text(read));
    if (s.packet->stream_index != s.stream_index) {
      av_packet_unref(s.packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(s.codec.get(), s.packet.get());
    // The decoder keeps its own reference to data it still needs, so the packet can be released
    // and reused whether or not sending succeeded.
    av_packet_unref(s.packet.get());
    // A damaged packet is passed over like a damaged frame, and decoding continues with the next
    // one.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
      return std::unexpected("decode packet: " + av_error_text(sent));
    }
  }
  return out.size() > before;
}

// Measures by decoding the whole file, so it costs a full decode but does not rely on declared
// lengths. The samples are mono, so channels do not multiply the count: 480000 at 48000 Hz is 10
// seconds. Any decoding error is returned instead of a partial length.
std::expected<double, std::string> decoded_duration_seconds(const std::filesystem::path& path) {
  auto dec = TRY(MonoDecoder::open(path));
  std::vector<float> buf;
  std::uint64_t samples = 0;
  for (;;) {
    // Clearing each round keeps memory to about one frame, whatever the file's length.
    buf.clear();
    auto more = TRY(dec.next(buf));
    samples += buf.size();
    if (!more) break;
  }
  // Read after the loop, when the frames have settled the rate.
  const std::uint32_t rate = dec.sample_rate();
  return rate == 0 ? 0.0 : static_cast<double>(samples) / rate;
}

}  // namespace parlix::decode
