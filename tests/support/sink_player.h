#pragma once
// A sound played into one of the test services' sinks the way a microphone hears a room: a
// playback stream with the server's own long buffer, so the sink keeps the pace its other
// clients (the capture under test) ask for, and a clock that says how much of the sound the
// sink has played by now.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlix::testing {

class SinkPlayer {
 public:
  // Starts playing `mono` (48 kHz floats) into `sink`; none when the server refused.
  static std::unique_ptr<SinkPlayer> start(const std::string& sink, std::vector<float> mono);
  ~SinkPlayer();
  SinkPlayer(const SinkPlayer&) = delete;
  SinkPlayer& operator=(const SinkPlayer&) = delete;

  // Seconds of the sound the sink has played so far; none before the server has said.
  std::optional<double> played_seconds() const;
  // Passes once the sink has played `seconds` of the sound, calling `step` between two looks
  // (by default a pause of 10 ms).
  ::testing::AssertionResult played_to(double seconds, const std::function<void()>& step = {}) const;

  struct State;

 private:
  explicit SinkPlayer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `silent_seconds` of silence, then `tone_seconds` of a loud square wave, at 48 kHz.
std::vector<float> silence_then_tone(double silent_seconds, double tone_seconds);

// Seconds from the first loud sample (above 0.1) of `mono` to its last.
double loud_seconds(const std::vector<float>& mono, std::uint32_t rate);

}  // namespace parlix::testing
