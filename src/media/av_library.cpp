// FFmpeg's libraries are opened at the first decode, not at start-up: decoding an imported file
// is their only use, and loading them with the fifty-odd codec libraries they bring costs every
// start time and resident memory. Each FFmpeg function the decoder calls is defined here and
// forwards to the library's own, looked up once. When a library cannot be opened, its functions
// fail the way FFmpeg reports a failure (a negative error code or null), av_strerror names the
// library that is missing, and the reason is logged once.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/samplefmt.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"

namespace {

struct Library {
  void* handle = nullptr;
  std::string failure;
};

Library open_library(const char* soname) {
  dlerror();
  if (void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return {handle, {}};
  const char* reason = dlerror();
  Library failed{nullptr, reason ? reason : std::string("cannot open ") + soname};
  parlix::log::line("DECODE", "audio decoding unavailable: {}", failed.failure);
  return failed;
}

const Library& avutil() {
  static const Library lib = open_library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
  return lib;
}
const Library& avcodec() {
  static const Library lib = open_library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
  return lib;
}
const Library& avformat() {
  static const Library lib = open_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
  return lib;
}

// The library's own definition of `name`, with this file's declaration of it; null when the
// library or the name is missing.
template <typename Function>
Function* find(const Library& lib, const char* name) {
  if (!lib.handle) return nullptr;
  auto* found = reinterpret_cast<Function*>(dlsym(lib.handle, name));
  if (!found) parlix::log::line("DECODE", "{} is missing from FFmpeg's libraries", name);
  return found;
}

constexpr int kUnavailable = AVERROR(ENOSYS);

}  // namespace

// Each body: the real function, found at the first call (a function-local static per name).
#define PARLIX_AV_REAL(lib, name) static auto* const real = find<decltype(name)>(lib(), #name)
// The decoder links to these; the libraries, once opened, must not (the executable exports its
// symbols for GTK), so their calls to each other stay their own.
#define PARLIX_AV_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// libavutil
PARLIX_AV_HIDDEN AVFrame* av_frame_alloc(void) {
  PARLIX_AV_REAL(avutil, av_frame_alloc);
  return real ? real() : nullptr;
}
PARLIX_AV_HIDDEN void av_frame_free(AVFrame** frame) {
  PARLIX_AV_REAL(avutil, av_frame_free);
  if (real) real(frame);
}
PARLIX_AV_HIDDEN void av_frame_unref(AVFrame* frame) {
  PARLIX_AV_REAL(avutil, av_frame_unref);
  if (real) real(frame);
}
PARLIX_AV_HIDDEN enum AVSampleFormat av_get_packed_sample_fmt(enum AVSampleFormat format) {
  PARLIX_AV_REAL(avutil, av_get_packed_sample_fmt);
  return real ? real(format) : AV_SAMPLE_FMT_NONE;
}
PARLIX_AV_HIDDEN int av_sample_fmt_is_planar(enum AVSampleFormat format) {
  PARLIX_AV_REAL(avutil, av_sample_fmt_is_planar);
  return real ? real(format) : 0;
}
PARLIX_AV_HIDDEN int av_strerror(int errnum, char* buf, size_t size) {
  PARLIX_AV_REAL(avutil, av_strerror);
  if (real) return real(errnum, buf, size);
  // Without the libraries the only errors come from here: say which library is missing.
  const Library& missing = !avutil().handle ? avutil() : !avcodec().handle ? avcodec() : avformat();
  const std::string text = missing.failure.empty() ? std::string(std::strerror(ENOSYS)) : missing.failure;
  if (size > 0) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return 0;
}

// libavcodec
PARLIX_AV_HIDDEN AVPacket* av_packet_alloc(void) {
  PARLIX_AV_REAL(avcodec, av_packet_alloc);
  return real ? real() : nullptr;
}
PARLIX_AV_HIDDEN void av_packet_free(AVPacket** packet) {
  PARLIX_AV_REAL(avcodec, av_packet_free);
  if (real) real(packet);
}
PARLIX_AV_HIDDEN void av_packet_unref(AVPacket* packet) {
  PARLIX_AV_REAL(avcodec, av_packet_unref);
  if (real) real(packet);
}
PARLIX_AV_HIDDEN AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  PARLIX_AV_REAL(avcodec, avcodec_alloc_context3);
  return real ? real(codec) : nullptr;
}
PARLIX_AV_HIDDEN void avcodec_free_context(AVCodecContext** context) {
  PARLIX_AV_REAL(avcodec, avcodec_free_context);
  if (real) real(context);
}
PARLIX_AV_HIDDEN int avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options) {
  PARLIX_AV_REAL(avcodec, avcodec_open2);
  return real ? real(context, codec, options) : kUnavailable;
}
PARLIX_AV_HIDDEN int avcodec_parameters_to_context(AVCodecContext* context, const AVCodecParameters* parameters) {
  PARLIX_AV_REAL(avcodec, avcodec_parameters_to_context);
  return real ? real(context, parameters) : kUnavailable;
}
PARLIX_AV_HIDDEN int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
  PARLIX_AV_REAL(avcodec, avcodec_send_packet);
  return real ? real(context, packet) : kUnavailable;
}
PARLIX_AV_HIDDEN int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
  PARLIX_AV_REAL(avcodec, avcodec_receive_frame);
  return real ? real(context, frame) : kUnavailable;
}

// libavformat
PARLIX_AV_HIDDEN int avformat_open_input(AVFormatContext** context, const char* url, const AVInputFormat* format,
                                         AVDictionary** options) {
  PARLIX_AV_REAL(avformat, avformat_open_input);
  return real ? real(context, url, format, options) : kUnavailable;
}
PARLIX_AV_HIDDEN int avformat_find_stream_info(AVFormatContext* context, AVDictionary** options) {
  PARLIX_AV_REAL(avformat, avformat_find_stream_info);
  return real ? real(context, options) : kUnavailable;
}
PARLIX_AV_HIDDEN void avformat_close_input(AVFormatContext** context) {
  PARLIX_AV_REAL(avformat, avformat_close_input);
  if (real) real(context);
}
PARLIX_AV_HIDDEN int av_find_best_stream(AVFormatContext* context, enum AVMediaType type, int wanted, int related,
                                         const AVCodec** decoder, int flags) {
  PARLIX_AV_REAL(avformat, av_find_best_stream);
  return real ? real(context, type, wanted, related, decoder, flags) : kUnavailable;
}
PARLIX_AV_HIDDEN int av_read_frame(AVFormatContext* context, AVPacket* packet) {
  PARLIX_AV_REAL(avformat, av_read_frame);
  return real ? real(context, packet) : kUnavailable;
}
PARLIX_AV_HIDDEN int avio_feof(AVIOContext* io) {
  PARLIX_AV_REAL(avformat, avio_feof);
  return real ? real(io) : 1;
}

}  // extern "C"
