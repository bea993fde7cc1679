// The cue sounds played on the private PulseAudio server.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_cue_player.h"
#include "recording/sounds.h"
#include "support/eventually.h"
#include "support/pulse_env.h"
#include "support/shell_command.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

TEST(PulseCuePlayer, PlaysAStreamOnTheDefaultSink) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto player = make_pulse_cue_player(std::make_shared<pulse::Context>());
  player->play(sounds::bytes(sounds::Sound::toggle));
  // The stream is looked for from outside the player, in pactl's list of sink inputs, and polled
  // for up to 5 s because it may not be listed yet when play returns.
  EXPECT_TRUE(testing::eventually(
      [] { return testing::shell_command("pactl list sink-inputs 2>/dev/null").find("Parlix") != std::string::npos; },
      5s))
      << "no playback stream appeared";
  // Seven bytes, shorter than the 12-byte RIFF/WAVE header. Nothing is asserted after the call:
  // the test only needs play to return without a crash or an exception.
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'w', 'a', 'v'};
  player->play(junk);  // ignored
}

}  // namespace
}  // namespace parlix::platform
