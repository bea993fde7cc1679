// mp3_encode IN.wav OUT.mp3: encodes a 16-bit PCM WAV of any rate and channel count through
// Mp3Encoder, in 100 ms batches read one at a time, as a recording feeds it. Compare with
// `lame -b 128 -q 4 IN.wav OUT.mp3` on the same input.
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "media/encoder.h"
#include "media/wav.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: mp3_encode IN.wav OUT.mp3\n");
    return 2;
  }
  auto reader = parlix::wav::Reader::open(argv[1]);
  if (!reader) {
    fmt::print(stderr, "mp3_encode: {}\n", reader.error());
    return 1;
  }
  const auto format = reader->format();
  auto encoder = parlix::encoder::Mp3Encoder::create(argv[2], format.sample_rate, format.channels);
  if (!encoder) {
    fmt::print(stderr, "mp3_encode: {}\n", encoder.error().message);
    return 1;
  }
  // LAME takes at most two channels, interleaved; wider files keep their first two.
  const std::size_t batch_frames = format.sample_rate / 10 == 0 ? 1 : format.sample_rate / 10;
  const std::size_t in_channels = format.channels;
  const std::size_t out_channels = in_channels < 2 ? 1 : 2;
  std::vector<float> batch;
  for (;;) {
    auto samples = reader->read_floats(batch_frames);
    if (samples.empty()) break;
    if (in_channels > 2) {
      batch.clear();
      for (std::size_t i = 0; i + in_channels <= samples.size(); i += in_channels) {
        batch.insert(batch.end(), samples.begin() + static_cast<long>(i),
                     samples.begin() + static_cast<long>(i + out_channels));
      }
      samples.swap(batch);
    }
    if (auto r = encoder->write_samples(samples); !r) {
      fmt::print(stderr, "mp3_encode: {}\n", r.error().message);
      return 1;
    }
  }
  auto done = std::move(*encoder).finalize();
  if (!done) {
    fmt::print(stderr, "mp3_encode: {}\n", done.error().message);
    return 1;
  }
  return 0;
}
