// A dictation against the test services' sound server: what is sent ends at the key's release.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/http_client.h"
#include "library/settings_file.h"
#include "media/decode.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "recording/clipboard.h"
#include "recording/dictation.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/pulse_env.h"
#include "support/sink_player.h"
#include "support/temp_home.h"

namespace parlix::dictation {
namespace {

using namespace std::chrono_literals;

// The file part of the one request, decoded.
std::vector<float> sent_audio(const testing::FakeHttpServer& server, const std::filesystem::path& folder,
                              std::uint32_t& rate) {
  std::vector<float> samples;
  const auto requests = server.requests();
  // With no request, or more than one, rate keeps the caller's value, which is how the test
  // notices that no audio was sent.
  if (requests.size() != 1) return samples;
  for (const auto& part : requests.front().multipart()) {
    if (part.name != "file") continue;
    const auto mp3 = folder / "sent.mp3";
    // The stream is a temporary and closes at the end of this statement, so the decoder opens a
    // complete file.
    std::ofstream(mp3, std::ios::binary) << part.data;
    auto decoder = decode::MonoDecoder::open(mp3);
    if (!decoder) return samples;
    while (auto more = decoder->next(samples)) {
      if (!*more) break;
    }
    rate = decoder->sample_rate();
  }
  return samples;
}

class DictationIt : public testing::TempHome {};

TEST_F(DictationIt, WhatIsSentHoldsTheSoundUpToTheRelease) {
  // The key is released while a tone sounds: the tone is in what is sent up to within 50 ms of
  // the release, whatever the sound server still held of it then.
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  testing::FakeHttpServer server;
  server.on_sequence("POST", "/v1/audio/transcriptions", {testing::Reply::json(R"({"text":"hello"})")});
  settings::SettingsFile settings_file(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>());
  settings::Settings s;
  s.transcription_vendor = "custom";
  // The dictation adds "/audio/transcriptions" to this, which gives the path the server answers.
  s.custom_transcription_url = server.base_url() + "/v1";
  s.storage_path = (root() / "storage").string();
  ASSERT_TRUE(settings_file.save_settings(s));
  auto http = http::HttpClient::create({.connect_timeout = 1000ms, .request_timeout = 20000ms});
  ASSERT_TRUE(http);
  platform::fake::FakeAppHandle app;
  auto input = platform::make_pulse_audio_input(std::make_shared<platform::pulse::Context>());
  platform::fake::FakeCuePlayer cues;
  platform::fake::FakePasteTarget target;
  clipboard::DesktopPaster paster{target, real_clock()};
  lang_state::CurrentLang lang;
  std::filesystem::create_directories(root() / "tmp");
  DictationContext ctx{app,          *input, cues,           paster, settings_file, lang, **http,
                       real_clock(), [] {},  root() / "tmp", 0ms};
  LastText last;

  std::atomic<bool> released{false};
  std::thread dictation([&] { ptt_record_and_transcribe(ctx, released, last); });
  // The first level event proves that the capture is running. A tone started earlier could lose
  // its beginning, and the comparison at the end would blame the release for it.
  ASSERT_TRUE(app.wait_for_event("mic-level", 1, testing::kWaitBound)) << "the microphone never delivered";
  constexpr double kSilence = 0.5;
  auto player = testing::SinkPlayer::start("mic_feed", testing::silence_then_tone(kSilence, 3.0));
  ASSERT_TRUE(player);
  // The feed is 0.5 s of silence and 3 s of tone, so a release at about 0.9 s falls well inside
  // the tone.
  EXPECT_TRUE(player->played_to(kSilence + 0.4));
  // Read before the release, so it counts no tone that sounds after it. With 0.92 s played, 0.42 s
  // of tone has sounded, and at least 0.37 s of it must be in what was sent.
  const double sounded = *player->played_seconds() - kSilence;
  released = true;
  dictation.join();

  std::uint32_t rate = 0;
  const auto sent = sent_audio(server, root(), rate);
  ASSERT_GT(rate, 0u) << "no audio was sent";
  // Only a lower bound: tone captured between the reading and the release may make the sent part
  // longer.
  EXPECT_GE(testing::loud_seconds(sent, rate), sounded - 0.05);
}

}  // namespace
}  // namespace parlix::dictation
