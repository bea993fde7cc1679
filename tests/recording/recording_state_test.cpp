#include "recording/recording_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/memory_credential_store.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/null_writer.h"
#include "support/temp_home.h"

namespace parlix::recording {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeAppHandle;

// Holds the threads that reach it while it is closed, until the test opens it (also when the
// test ends early).
class HoldPoint {
 public:
  ~HoldPoint() { open(); }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    reached_ = 0;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // False when nothing reached it since it was closed, within a generous bound.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int reached_ = 0;
};

// The keychain whose reads wait at `held` (a Secret Service that does not answer).
class HeldCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    held.pass();
    return inner.read(account);
  }
  std::expected<void, std::string> write(std::string_view account, std::string_view secret) override {
    return inner.write(account, secret);
  }
  std::expected<void, std::string> remove(std::string_view account) override { return inner.remove(account); }

  HoldPoint held;
  platform::fake::MemoryCredentialStore inner;
};

// A capture the test feeds by hand; `fail` makes the next start fail, `held` holds its start.
// `steps` notes each start and stop of a capture, and what the test adds.
struct TestCapture {
  HoldPoint held;
  std::mutex mutex;
  std::condition_variable started;
  std::optional<Sender<Batch>> sender;
  bool fail = false;
  std::uint32_t rate = 16000;
  std::vector<std::string> steps;

  void note(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

class RecordingStateTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    settings_ = std::make_shared<settings::SettingsFile>(config_dir(), store_);
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / "sessions").string();
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server_.base_url();
    s.llm_vendor = "custom";
    s.custom_llm_url = server_.base_url();
    ASSERT_TRUE(settings_->save_settings(s).has_value());
    server_.on("POST", "/audio/transcriptions", testing::Reply::json(R"({"text":"hi"})"));
    services_ = RecordingServices{
        .app = app_,
        .settings = settings_,
        .start_capture = [capture = capture_](const std::optional<std::string>&,
                                              bool) -> std::expected<Capture, std::string> {
          capture->held.pass();
          std::lock_guard lock(capture->mutex);
          if (capture->fail) return std::unexpected(std::string("No microphone found"));
          auto [tx, rx] = channel<Batch>();
          capture->sender.emplace(std::move(tx));
          capture->started.notify_all();
          capture->steps.push_back("capture started");
          std::shared_ptr<void> running(static_cast<void*>(capture.get()), [weak = std::weak_ptr(capture)](void*) {
            if (auto c = weak.lock()) c->note("capture stopped");
          });
          return Capture{std::move(rx), capture->rate, 1, std::move(running)};
        },
        .clock = &clock_,
        .cues = cues_,
        .current_language = {},
        .chunk_folder = root() / "chunks",
    };
    state_ = AppState::create(services_);
  }

  void TearDown() override {
    EXPECT_TRUE(state_->stop_and_finish(std::chrono::seconds(10)));
    TempHome::TearDown();
  }

  // Waits for the recording thread's capture, then sends one-second batches.
  void feed_seconds(int seconds, std::uint32_t rate = 16000) {
    std::unique_lock lock(capture_->mutex);
    ASSERT_TRUE(
        capture_->started.wait_for(lock, std::chrono::seconds(10), [&] { return capture_->sender.has_value(); }));
    for (int i = 0; i < seconds; ++i) capture_->sender->send(Batch(rate, 0.1f));
  }

  testing::FakeHttpServer server_;
  RecordingServices services_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  std::shared_ptr<HeldCredentialStore> store_ = std::make_shared<HeldCredentialStore>();
  std::shared_ptr<settings::SettingsFile> settings_;
  std::shared_ptr<TestCapture> capture_ = std::make_shared<TestCapture>();
  testing::FakeClock clock_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::fake::FakeCuePlayer> cues_ = std::make_shared<platform::fake::FakeCuePlayer>();
  std::size_t sounds() const { return cues_->played().size(); }
};

TEST_F(RecordingStateTest, IdleStateRefusesStopPauseResume) {
  EXPECT_EQ(state_->stop_recording().error(), "Not recording");
  EXPECT_EQ(state_->pause_recording().error(), "Not currently recording");
  EXPECT_EQ(state_->resume_recording().error(), "Not currently recording");
  EXPECT_FALSE(state_->is_recording_paused());
  EXPECT_FALSE(state_->get_recording_state());
  state_->acknowledge_recording_cap();
  state_->force_reset_recording();
  EXPECT_EQ(app_->tray_refreshes(), (std::vector<bool>{false, false}));
}

TEST_F(RecordingStateTest, StartStopFinishesTheSessionInTheBackground) {
  ASSERT_TRUE(state_->start_recording().has_value());
  EXPECT_EQ(state_->start_recording().error(), "Already recording");
  const auto id = state_->current_session().value();
  EXPECT_TRUE(id.ends_with("_Gesprek"));
  ASSERT_TRUE(state_->pause_recording().has_value());
  EXPECT_TRUE(state_->is_recording_paused());
  ASSERT_TRUE(state_->resume_recording().has_value());
  feed_seconds(3);
  ASSERT_TRUE(app_->wait_for_event("recording-time", 3));
  EXPECT_EQ(state_->stop_recording().value(), id);
  EXPECT_EQ(state_->stop_recording().error(), "Not recording");
  EXPECT_FALSE(state_->get_recording_state());
  ASSERT_TRUE(state_->stop_and_finish(std::chrono::seconds(10)));
  const auto done = app_->events_named("session-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["id"], id);
  EXPECT_EQ(done[0].payload["duration_seconds"], 3);
  EXPECT_TRUE(fs::exists(root() / "sessions" / (id + ".mp3")));
  EXPECT_TRUE(fs::exists(root() / "sessions" / (id + ".md")));
  EXPECT_EQ(sounds(), 0u);  // start and stop play no sound; only the toggle does
}

TEST_F(RecordingStateTest, StartAnswersOnceTheCaptureRuns) {
  // What is said right after the answer finds the microphone open.
  ASSERT_TRUE(state_->start_recording().has_value());
  {
    std::lock_guard lock(capture_->mutex);
    EXPECT_TRUE(capture_->sender.has_value());
    capture_->sender.reset();  // ends that recording
  }
  ASSERT_TRUE(state_->stop_and_finish(std::chrono::seconds(10)));
  EXPECT_EQ(state_->toggle_recording().value(), true);
  std::lock_guard lock(capture_->mutex);
  EXPECT_TRUE(capture_->sender.has_value());
}

// A clock under which the mixer never turns by itself: whatever the microphone delivers waits
// in the mixer until the capture stops.
class StoppedClock final : public Clock {
 public:
  steady_point now() const override { return std::chrono::steady_clock::now(); }
  wall_point wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    never.wait(lock, stop, [] { return false; });
    return false;
  }
};

TEST_F(RecordingStateTest, StopKeepsEverythingTheMicrophoneDelivered) {
  constexpr std::uint64_t frames = 12345;  // 48 kHz mono, as fast as it goes, then nothing
  auto input = std::make_shared<platform::fake::FakeAudioInput>();
  input->set_inputs({{{"mic", "Mic"},
                      platform::fake::FakeSignal::tone(48000, 1),
                      platform::SampleFormat::f32,
                      {.batch_frames = {480, 77}, .real_time = false, .frame_limit = frames}}});
  StoppedClock mixer_clock;
  auto written = std::make_shared<testing::WrittenSamples>();
  services_.start_capture = platform_capture(input, std::make_shared<platform::fake::FakeSystemAudio>(), mixer_clock);
  services_.open_writer = testing::counting_writer(written);
  auto state = AppState::create(services_);
  ASSERT_TRUE(state->start_recording().has_value());
  const auto id = state->current_session().value();
  ASSERT_TRUE(testing::eventually([&] { return input->frames_delivered() >= frames; }, std::chrono::seconds(10)));
  ASSERT_EQ(input->frames_delivered(), frames);
  ASSERT_TRUE(state->stop_recording().has_value());
  ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
  EXPECT_EQ(input->open_streams(), 0);
  // Every frame, as 48 kHz stereo.
  EXPECT_EQ(written->of(id + ".mp3"), 2 * frames);
  EXPECT_EQ(app_->events_named("session-complete").size(), 1u);
}

TEST_F(RecordingStateTest, LostMicrophoneEndsTheRecordingAndTellsThePage) {
  // The sound server goes away three seconds in.
  auto input = std::make_shared<platform::fake::FakeAudioInput>();
  input->set_inputs(
      {{{"mic", "Mic"},
        platform::fake::FakeSignal::tone(48000, 1),
        platform::SampleFormat::f32,
        {.batch_frames = {480}, .real_time = false, .frame_limit = 3 * 48000, .lose_device_at_limit = true}}});
  services_.start_capture = platform_capture(input, std::make_shared<platform::fake::FakeSystemAudio>(), real_clock());
  auto state = AppState::create(services_);
  ASSERT_TRUE(state->start_recording().has_value());
  ASSERT_TRUE(app_->wait_for_event("session-complete"));
  EXPECT_EQ(app_->events_named("recording-error").at(0).payload, "Microphone lost: device lost");
  EXPECT_EQ(app_->events_named("recording-complete").size(), 1u);
  EXPECT_FALSE(state->get_recording_state());
  EXPECT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
  EXPECT_EQ(input->open_streams(), 0);
}

TEST_F(RecordingStateTest, ToggleStartsAndStops) {
  EXPECT_EQ(state_->toggle_recording().value(), true);
  EXPECT_EQ(state_->toggle_recording().value(), false);
  EXPECT_EQ(sounds(), 2u);
  using How = platform::fake::FakeCuePlayer::How;
  EXPECT_EQ(cues_->how_played(), (std::vector<How>{How::started, How::started}));
  EXPECT_EQ(app_->activations(), std::vector<std::string>{"recording"});
  EXPECT_EQ(app_->tray_refreshes(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(state_->get_recording_state());
}

TEST_F(RecordingStateTest, ToggleCuesStayOutOfTheCapture) {
  // With system sound the start cue has been played out before the capture begins (without it,
  // the cue starts once the capture runs, so a failed capture plays none); the stop cue plays
  // once the capture has stopped: while the loop reads audio, and while it waits for a piece's
  // text (when it does not look at its stop flag).
  struct Case {
    bool system_sound;
    bool stop_while_a_piece_is_out;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> cue_first{"cue played out", "capture started", "capture stopped", "cue started"};
  const std::vector<std::string> capture_first{"capture started", "cue started", "capture stopped", "cue started"};
  const Case cases[] = {
      {true, false, cue_first},
      {true, true, cue_first},
      {false, false, capture_first},
      {false, true, capture_first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("system sound {}, piece out {}", c.system_sound, c.stop_while_a_piece_is_out));
    auto s = settings_->load_settings().value();
    s.record_system_audio = c.system_sound;
    ASSERT_TRUE(settings_->save_settings(s).has_value());
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    auto state = AppState::create(services_);
    {
      std::lock_guard lock(capture_->mutex);
      capture_->steps.clear();
    }
    cues_->set_listener([capture = capture_](platform::fake::FakeCuePlayer::How how) {
      capture->note(how == platform::fake::FakeCuePlayer::How::to_end ? "cue played out" : "cue started");
    });
    auto gate = std::make_shared<testing::ReplyGate>();
    auto held = testing::Reply::json(R"({"text":"piece"})");
    held.gate = gate;
    server_.on("POST", "/audio/transcriptions", held);
    const auto uploads = [&] { return server_.requests_to("/audio/transcriptions").size(); };
    const auto before = uploads();

    EXPECT_EQ(state->toggle_recording().value(), true);
    feed_seconds(c.stop_while_a_piece_is_out ? 30 : 2);
    if (c.stop_while_a_piece_is_out) {
      ASSERT_TRUE(testing::eventually([&] { return uploads() == before + 1; }));
    } else {
      ASSERT_TRUE(app_->wait_for_event("recording-time", 2));
    }
    EXPECT_EQ(state->toggle_recording().value(), false);
    {
      std::lock_guard lock(capture_->mutex);
      EXPECT_EQ(capture_->steps, c.steps);
    }
    gate->open();
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
    EXPECT_EQ(app_->events_named("session-complete").size(), 1u);
    cues_->set_listener({});
  }
}

TEST_F(RecordingStateTest, BackToBackRecordingsKeepTheirOwnPieces) {
  // The first recording, stopped after 10 s, is still waiting for its last piece's text when
  // the second begins its first piece under the same number. That answer comes while the
  // second piece is being written, or only after the second piece was sent.
  for (const bool first_answers_during_second_piece : {true, false}) {
    SCOPED_TRACE(first_answers_during_second_piece ? "answer during the piece" : "answer after the piece");
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    auto state = AppState::create(services_);
    auto gate = std::make_shared<testing::ReplyGate>();
    auto held = testing::Reply::json(R"({"text":"first recording"})");
    held.gate = gate;
    server_.on_sequence("POST", "/audio/transcriptions",
                        {held, testing::Reply::json(R"({"text":"second recording"})")});
    const auto uploads = [&] { return server_.requests_to("/audio/transcriptions").size(); };
    const auto before = uploads();

    ASSERT_TRUE(state->start_recording().has_value());
    const auto first = state->current_session().value();
    feed_seconds(10);
    ASSERT_TRUE(app_->wait_for_event("recording-time", 10));
    ASSERT_TRUE(state->stop_recording().has_value());
    ASSERT_TRUE(testing::eventually([&] { return uploads() == before + 1; }));  // its last piece is out

    ASSERT_TRUE(state->start_recording().has_value());
    const auto second = state->current_session().value();
    EXPECT_NE(first, second);
    feed_seconds(5);
    ASSERT_TRUE(app_->wait_for_event("recording-time", 15));  // the second piece's file is written
    if (first_answers_during_second_piece) {
      gate->open();
      ASSERT_TRUE(app_->wait_for_event("session-complete"));
    }
    feed_seconds(25);
    ASSERT_TRUE(app_->wait_for_event("transcription", first_answers_during_second_piece ? 2 : 1));
    gate->open();
    ASSERT_TRUE(state->stop_recording().has_value());
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));

    EXPECT_TRUE(app_->events_named("transcription-error").empty());
    const auto sessions = root() / "sessions";
    EXPECT_NE(files::read_text(sessions / (first + ".md")).value_or("").find("**[00:10]** first recording"),
              std::string::npos);
    EXPECT_NE(files::read_text(sessions / (second + ".md")).value_or("").find("**[00:30]** second recording"),
              std::string::npos);
    EXPECT_EQ(app_->events_named("session-complete").size(), 2u);
  }
}

// The recordings' MP3s through the real encoder; the first recording's waits at `held` while
// it is closed, either before the file is made or as it is finished.
struct HeldFirstMp3 {
  enum class At { before_made, as_finished };

  class Writer final : public SampleWriter {
   public:
    Writer(std::unique_ptr<SampleWriter> inner, HoldPoint* held) : inner_(std::move(inner)), held_(held) {}
    std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) override {
      return inner_->write_samples(samples);
    }
    std::expected<fs::path, encoder::EncoderError> finalize() override {
      if (held_) held_->pass();
      return inner_->finalize();
    }

   private:
    std::unique_ptr<SampleWriter> inner_;
    HoldPoint* held_;
  };

  static OpenWriter open(std::shared_ptr<HeldFirstMp3> self) {
    return [self, inner = mp3_writer()](
               const fs::path& path, std::uint32_t rate,
               std::uint16_t channels) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
      // The pieces' files go through here as well.
      const bool first = path.parent_path() == self->folder && self->made.fetch_add(1) == 0;
      if (first && self->at == At::before_made) self->held.pass();
      auto writer = inner(path, rate, channels);
      if (!writer) return writer;
      return std::make_unique<Writer>(std::move(*writer), first && self->at == At::as_finished ? &self->held : nullptr);
    };
  }

  At at = At::before_made;
  fs::path folder;
  std::atomic<int> made{0};
  HoldPoint held;
};

TEST_F(RecordingStateTest, AStartWithinTheSecondOfAStopGetsASessionOfItsOwn) {
  // The clock stays on one second. The first recording is stopped and a second one started at
  // once, while the first one's thread is still before its MP3 or finishing it; the first one
  // captured some audio or none (an empty recording removes its MP3). Each keeps its own files.
  struct Case {
    HeldFirstMp3::At at;
    bool first_has_audio;
  };
  const Case cases[] = {
      {HeldFirstMp3::At::before_made, true},
      {HeldFirstMp3::At::before_made, false},
      {HeldFirstMp3::At::as_finished, true},
      {HeldFirstMp3::At::as_finished, false},
  };
  const auto sessions = root() / "sessions";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, first recording {}",
                             c.at == HeldFirstMp3::At::before_made ? "held before its MP3" : "held finishing its MP3",
                             c.first_has_audio ? "with audio" : "empty"));
    fs::remove_all(sessions);
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    auto mp3 = std::make_shared<HeldFirstMp3>();
    mp3->at = c.at;
    mp3->folder = sessions;
    mp3->held.close();
    services_.open_writer = HeldFirstMp3::open(mp3);
    auto state = AppState::create(services_);
    const auto wall = clock_.wall_now();

    ASSERT_TRUE(state->start_recording().has_value());
    const auto first = state->current_session().value();
    if (c.first_has_audio) feed_seconds(3);
    if (c.at == HeldFirstMp3::At::before_made) {
      ASSERT_TRUE(mp3->held.wait_reached());
      EXPECT_FALSE(fs::exists(sessions / (first + ".mp3")));
    }
    ASSERT_EQ(state->stop_recording().value(), first);
    if (c.at == HeldFirstMp3::At::as_finished) {
      ASSERT_TRUE(mp3->held.wait_reached());
    }

    ASSERT_TRUE(state->start_recording().has_value());
    const auto second = state->current_session().value();
    EXPECT_NE(first, second);
    const auto ticks = app_->events_named("recording-time").size();  // the first one's, if any
    feed_seconds(2);
    ASSERT_TRUE(app_->wait_for_event("recording-time", ticks + 2));
    mp3->held.open();
    ASSERT_TRUE(app_->wait_for_event("recording-complete"));  // the first one's thread has ended
    ASSERT_TRUE(state->stop_recording().has_value());
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
    EXPECT_EQ(clock_.wall_now(), wall);

    std::set<std::string> completed;
    for (const auto& e : app_->events_named("session-complete")) completed.insert(e.payload["id"].get<std::string>());
    const std::set<std::string> expected =
        c.first_has_audio ? std::set<std::string>{first, second} : std::set<std::string>{second};
    EXPECT_EQ(completed, expected);
    std::error_code ec;
    const auto second_mp3 = fs::file_size(sessions / (second + ".mp3"), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(ec ? 0 : second_mp3, 0u);
    EXPECT_NE(files::read_text(sessions / (second + ".md")).value_or("").find("duration: 2\n"), std::string::npos);
    EXPECT_EQ(fs::exists(sessions / (first + ".mp3")), c.first_has_audio);
    if (c.first_has_audio) {
      EXPECT_NE(files::read_text(sessions / (first + ".md")).value_or("").find("duration: 3\n"), std::string::npos);
    }
  }
}

TEST_F(RecordingStateTest, StartWithoutMicrophoneAnswersTheFailureAndChangesNothing) {
  // Through the command and through the toggle: the failure is the answer, the state stays
  // idle, no cue, no first-steps mark, the tray keeps its idle menu, and no second report of
  // the same failure comes from the thread. The next start then simply starts.
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(AppState&)> start;
  };
  const Case cases[] = {
      {"start_recording", [](AppState& s) { return s.start_recording(); }},
      {"toggle_recording",
       [](AppState& s) -> std::expected<void, std::string> {
         auto started = s.toggle_recording();
         if (!started) return std::unexpected(started.error());
         if (!*started) return std::unexpected(std::string("the toggle stopped"));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    cues_ = std::make_shared<platform::fake::FakeCuePlayer>();
    services_.cues = cues_;
    auto state = AppState::create(services_);
    capture_->fail = true;
    EXPECT_EQ(c.start(*state).error(), "No microphone found");
    EXPECT_FALSE(state->get_recording_state());
    EXPECT_FALSE(state->current_session().has_value());
    EXPECT_EQ(state->stop_recording().error(), "Not recording");
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));  // the thread has ended
    EXPECT_TRUE(app_->events_named("recording-error").empty());
    EXPECT_TRUE(app_->activations().empty());
    EXPECT_EQ(app_->tray_refreshes(), std::vector<bool>{false});  // the stop's, not the start's
    EXPECT_EQ(sounds(), 0u);

    capture_->fail = false;
    ASSERT_TRUE(c.start(*state).has_value());
    EXPECT_TRUE(state->get_recording_state());
    EXPECT_EQ(app_->activations(), std::vector<std::string>{"recording"});
    EXPECT_EQ(app_->tray_refreshes(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
  }
}

// The start's slow steps wait for the keychain, for the capture, or (the toggle's start cue
// being played) with the capture running but the start not answered yet. Meanwhile the state
// answers at once and a second start is refused. A stop, a toggle, a forced reset or the
// shutdown ends the recording that is starting: its thread ends, its capture stops, what it
// captured is its session, and the start answers as stopped without the tray's stop item or the
// first-steps mark. A capture that fails is still the start's answer.
TEST_F(RecordingStateTest, StopWhileTheRecordingStarts) {
  enum class Held { keychain, capture, running_capture };
  enum class Stopper { none, stop, toggle, force_reset, shutdown };
  struct Case {
    const char* name;
    Held held;
    bool start_by_toggle;
    Stopper stopper;
    bool capture_fails = false;
  };
  const Case cases[] = {
      {"no stop: the start goes on", Held::capture, true, Stopper::none},
      {"stop while the keychain hangs", Held::keychain, true, Stopper::stop},
      {"toggle while the keychain hangs", Held::keychain, false, Stopper::toggle},
      {"shutdown while the keychain hangs", Held::keychain, true, Stopper::shutdown},
      {"toggle before the capture runs", Held::capture, true, Stopper::toggle},
      {"stop before the capture runs", Held::capture, false, Stopper::stop},
      {"reset before the capture runs", Held::capture, false, Stopper::force_reset},
      {"stop, then the capture fails", Held::capture, true, Stopper::stop, true},
      {"stop once the capture runs", Held::running_capture, true, Stopper::stop},
      {"toggle once the capture runs", Held::running_capture, true, Stopper::toggle},
  };
  using How = platform::fake::FakeCuePlayer::How;
  HoldPoint start_cue;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings_->load_settings().value();
    s.use_relay = c.held == Held::keychain;  // the gateway token is looked up first
    ASSERT_TRUE(settings_->save_settings(s).has_value());
    fs::remove_all(root() / "sessions");
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    cues_ = std::make_shared<platform::fake::FakeCuePlayer>();
    services_.cues = cues_;
    auto state = AppState::create(services_);
    {
      std::lock_guard lock(capture_->mutex);
      capture_->fail = c.capture_fails;
      capture_->sender.reset();
      capture_->steps.clear();
    }
    HoldPoint& hold = c.held == Held::keychain ? store_->held : c.held == Held::capture ? capture_->held : start_cue;
    if (c.held == Held::running_capture)
      cues_->set_listener([&start_cue, first = std::make_shared<std::atomic<bool>>(true)](How) {
        if (first->exchange(false)) start_cue.pass();
      });
    hold.close();

    auto started = std::async(std::launch::async, [&]() -> std::string {
      if (!c.start_by_toggle) {
        auto r = state->start_recording();
        return r ? "ok" : r.error();
      }
      auto r = state->toggle_recording();
      return r ? (*r ? "true" : "false") : r.error();
    });
    // Whatever fails below, the start is let go before its answer is waited for.
    struct Opener {
      HoldPoint& hold;
      ~Opener() { hold.open(); }
    } opener{hold};
    ASSERT_TRUE(hold.wait_reached());
    if (c.held == Held::running_capture) feed_seconds(2);
    EXPECT_FALSE(state->get_recording_state());
    EXPECT_FALSE(state->current_session().has_value());
    EXPECT_EQ(state->start_recording().error(), "Already recording");

    std::string stopped_id;
    switch (c.stopper) {
      case Stopper::none: break;
      case Stopper::stop: stopped_id = state->stop_recording().value(); break;
      case Stopper::toggle: EXPECT_EQ(state->toggle_recording().value(), false); break;
      case Stopper::force_reset: state->force_reset_recording(); break;
      case Stopper::shutdown: EXPECT_TRUE(state->stop_and_finish(std::chrono::seconds(10))); break;
    }
    if (c.stopper != Stopper::none) {
      EXPECT_FALSE(state->get_recording_state());
      EXPECT_EQ(state->stop_recording().error(), "Not recording");
    }
    // No session before the thread starts.
    if (c.stopper == Stopper::stop) {
      EXPECT_EQ(stopped_id.empty(), c.held == Held::keychain);
    }
    hold.open();

    const bool runs = c.stopper == Stopper::none && !c.capture_fails;
    const std::string answer = c.capture_fails      ? "No microphone found"
                               : !c.start_by_toggle ? "ok"
                               : runs               ? "true"
                                                    : "false";
    EXPECT_EQ(started.get(), answer);
    EXPECT_EQ(state->get_recording_state(), runs);
    if (runs) {
      ASSERT_TRUE(state->stop_recording().has_value());
    }
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));

    {
      std::lock_guard lock(capture_->mutex);
      const bool captured = c.held != Held::keychain && !c.capture_fails;
      const std::vector<std::string> steps{"capture started", "capture stopped"};
      EXPECT_EQ(capture_->steps, captured ? steps : std::vector<std::string>{});
    }
    EXPECT_EQ(app_->activations(), runs ? std::vector<std::string>{"recording"} : std::vector<std::string>{});
    // The stops' (the shutdown shows none).
    std::vector<bool> tray = runs ? std::vector<bool>{true, false} : std::vector<bool>{false};
    if (c.stopper == Stopper::shutdown) tray.clear();
    if (c.stopper != Stopper::none) tray.push_back(false);       // the second stop's
    if (c.held == Held::running_capture) tray.push_back(false);  // the finished session's
    EXPECT_EQ(app_->tray_refreshes(), tray);
    // The start cue only with its capture running before the stop; the toggle's stop cue.
    const bool start_cue_played = c.start_by_toggle && (runs || c.held == Held::running_capture);
    EXPECT_EQ(sounds(), (start_cue_played ? 1u : 0u) + (c.stopper == Stopper::toggle ? 1u : 0u));
    EXPECT_TRUE(app_->events_named("recording-error").empty());
    // Only the recording that ran has something to keep: its two seconds under the stop's id.
    const auto done = app_->events_named("session-complete");
    if (c.held == Held::running_capture) {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].payload["duration_seconds"], 2);
      const auto id = done[0].payload["id"].get<std::string>();
      if (c.stopper == Stopper::stop) {
        EXPECT_EQ(id, stopped_id);
      }
      EXPECT_TRUE(fs::exists(root() / "sessions" / (id + ".mp3")));
    } else {
      EXPECT_TRUE(done.empty());
      EXPECT_FALSE(fs::exists(root() / "sessions" / (stopped_id + ".mp3")));
    }
    cues_->set_listener({});
  }
}

TEST_F(RecordingStateTest, StaleStateAfterTheAudioEnded) {
  // The thread ends on its own when its audio ends; the flag still says recording.
  auto start_and_lose_audio = [&](std::size_t nth) {
    ASSERT_TRUE(state_->start_recording().has_value());
    {
      std::lock_guard lock(capture_->mutex);
      capture_->sender.reset();
    }
    ASSERT_TRUE(app_->wait_for_event("recording-complete", nth));
    EXPECT_TRUE(state_->get_recording_state());
  };
  start_and_lose_audio(1);
  // The toggle looks only at the flag: its first use stops.
  EXPECT_EQ(state_->toggle_recording().value(), false);
  start_and_lose_audio(2);
  // A start finds the ended thread and starts anew; until the thread is gone it is refused as
  // "Already recording", and nothing else may refuse it.
  std::expected<void, std::string> started;
  ASSERT_TRUE(testing::eventually([&] {
    started = state_->start_recording();
    return started || started.error() != "Already recording";
  }));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(state_->get_recording_state());
  std::lock_guard lock(capture_->mutex);
  EXPECT_TRUE(capture_->sender.has_value());
}

TEST_F(RecordingStateTest, MissingVendorKeyIsReportedButRecordingStarts) {
  auto s = settings_->load_settings().value();
  s.transcription_vendor = "groq";
  ASSERT_TRUE(settings_->save_settings(s).has_value());
  ASSERT_TRUE(state_->start_recording().has_value());
  const auto errors = app_->events_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "No groq transcription API key — toggle recording will not transcribe");
  EXPECT_TRUE(state_->get_recording_state());
}

TEST_F(RecordingStateTest, AnMp3ThatCannotBeOpenedLeavesTheStateIdle) {
  // The thread learns of the failure as the start is still answering, or once it has answered:
  // either way the state, the tray and the page end idle, and the next start starts.
  for (const bool after_the_answer : {false, true}) {
    SCOPED_TRACE(after_the_answer ? "failure after the start answered" : "failure while the start answers");
    app_ = std::make_shared<FakeAppHandle>();
    services_.app = app_;
    std::promise<void> answered;
    std::shared_future<void> answered_future = answered.get_future().share();
    services_.open_writer = [after_the_answer, answered_future](
                                const fs::path&, std::uint32_t,
                                std::uint16_t) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
      if (after_the_answer) answered_future.wait();
      return std::unexpected(encoder::EncoderError{encoder::EncoderErrorKind::io, "No space left on device"});
    };
    auto state = AppState::create(services_);
    ASSERT_TRUE(state->start_recording().has_value());
    answered.set_value();
    ASSERT_TRUE(app_->wait_for_event("recording-complete"));
    EXPECT_EQ(app_->events_named("recording-error").at(0).payload, "MP3 encoder create error: No space left on device");
    // The start shows the stop item only when it answered before the thread ended the recording.
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto refreshes = app_->tray_refreshes();
          return !refreshes.empty() && !refreshes.back();
        },
        std::chrono::seconds(10)));
    const auto refreshes = app_->tray_refreshes();
    EXPECT_TRUE(refreshes == (std::vector<bool>{true, false}) || refreshes == std::vector<bool>{false})
        << ::testing::PrintToString(refreshes);
    EXPECT_FALSE(state->get_recording_state());
    EXPECT_FALSE(state->current_session().has_value());
    EXPECT_TRUE(app_->events_named("session-complete").empty());
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(10)));
    EXPECT_TRUE(fs::is_empty(root() / "sessions"));

    services_.open_writer = testing::null_writer();
    auto next = AppState::create(services_);
    ASSERT_TRUE(next->start_recording().has_value());
    EXPECT_TRUE(next->get_recording_state());
    ASSERT_TRUE(next->stop_and_finish(std::chrono::seconds(10)));
  }
}

TEST_F(RecordingStateTest, ForcedResetStopsTheThreadAndKeepsCapAcknowledgeWorking) {
  ASSERT_TRUE(state_->start_recording().has_value());
  feed_seconds(2);
  ASSERT_TRUE(app_->wait_for_event("recording-time", 2));
  state_->force_reset_recording();
  EXPECT_FALSE(state_->get_recording_state());
  state_->acknowledge_recording_cap();
  ASSERT_TRUE(state_->stop_and_finish(std::chrono::seconds(10)));
  EXPECT_EQ(app_->events_named("session-complete").size(), 1u);
}

TEST_F(RecordingStateTest, CapAnswerCountsOnlyWhileTheQuestionIsPending) {
  constexpr std::uint32_t rate = 100;  // few samples per second; the cap counts audio seconds
  capture_->rate = rate;
  services_.open_writer = testing::null_writer();
  for (const bool answer_the_question : {false, true}) {
    SCOPED_TRACE(answer_the_question);
    app_ = std::make_shared<FakeAppHandle>();
    app_->set_main_window_focused(true);
    services_.app = app_;
    auto state = AppState::create(services_);
    {
      std::lock_guard lock(capture_->mutex);
      capture_->sender.reset();
    }
    ASSERT_TRUE(state->start_recording().has_value());
    // Said before anything was asked: not an answer.
    state->acknowledge_recording_cap();
    if (answer_the_question)
      app_->set_listener([&state](const platform::fake::EmittedEvent& e) {
        if (e.name == "recording-cap-prompt") state->acknowledge_recording_cap();
      });
    feed_seconds(7600, rate);
    if (answer_the_question) {
      ASSERT_TRUE(app_->wait_for_event("recording-time", 7600, std::chrono::seconds(60)));
      EXPECT_EQ(app_->events_named("recording-cap-dismissed").at(0).payload, 7201);
      ASSERT_TRUE(state->stop_recording().has_value());
    } else {
      ASSERT_TRUE(app_->wait_for_event("recording-auto-stopped", 1, std::chrono::seconds(60)));
      EXPECT_TRUE(app_->events_named("recording-cap-dismissed").empty());
      EXPECT_EQ(app_->events_named("recording-auto-stopped")[0].payload, 7500);
    }
    EXPECT_EQ(app_->events_named("recording-cap-prompt").size(), 1u);
    ASSERT_TRUE(state->stop_and_finish(std::chrono::seconds(30)));
    app_->set_listener({});
  }
}

TEST_F(RecordingStateTest, ChecklistCellsKeepTheirIdentity) {
  const auto items = state_->checklist().items;
  state_->set_active_checklist("Team", {"Budget"});
  EXPECT_EQ(items->get(), std::vector<std::string>{"Budget"});
  EXPECT_EQ(state_->checklist().name->get(), "Team");
  state_->set_active_checklist("", {});
  EXPECT_TRUE(items->get().empty());
}

// The page clears its choice when a recording stops, right away or once the session is
// written; a choice may also arrive while none runs. The stopped recording names its own
// checklist in its front matter, and the next one starts without any.
TEST_F(RecordingStateTest, AChecklistBelongsToOneRecording) {
  std::size_t written = 0;
  for (const bool clear_before_written : {true, false}) {
    SCOPED_TRACE(clear_before_written ? "cleared before the session is written" : "cleared after");
    ASSERT_TRUE(state_->start_recording().has_value());
    state_->set_active_checklist("Team", {"Budget", "Planning"});
    const auto ticks = app_->events_named("recording-time").size();
    feed_seconds(2);
    ASSERT_TRUE(app_->wait_for_event("recording-time", ticks + 2));
    ASSERT_TRUE(state_->stop_recording().has_value());
    if (clear_before_written) state_->set_active_checklist("", {});
    ASSERT_TRUE(app_->wait_for_event("session-complete", ++written));
    if (!clear_before_written) state_->set_active_checklist("", {});
    state_->set_active_checklist("Late", {"Old point"});
    const auto done = app_->events_named("session-complete");
    ASSERT_EQ(done.size(), written);
    const auto text = read_file(root() / "sessions" / (done.back().payload["id"].get<std::string>() + ".md"));
    EXPECT_NE(text.find("checklist_name: \"Team\"\nchecklist_items:\n- [ ] Budget\n- [ ] Planning\n"),
              std::string::npos)
        << text;

    ASSERT_TRUE(state_->start_recording().has_value());
    EXPECT_EQ(state_->checklist().name->get(), "");
    EXPECT_TRUE(state_->checklist().items->get().empty());
    ASSERT_TRUE(state_->stop_and_finish(std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace parlix::recording

namespace parlix::recording {
namespace {

TEST(PlatformCapture, DeliversMeetingBatchesFromTheAudioFacilities) {
  auto input = std::make_shared<platform::fake::FakeAudioInput>();
  auto system = std::make_shared<platform::fake::FakeSystemAudio>();
  auto start = platform_capture(input, system, real_clock());
  auto capture = start(std::nullopt, false);
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->sample_rate, 48000u);
  EXPECT_EQ(capture->channels, 2);
  EXPECT_EQ(capture->batches.recv_for(std::chrono::seconds(2)).status, RecvStatus::value);
  capture->keep_alive.reset();  // stops capture
  EXPECT_EQ(input->open_streams(), 0);

  input->fail_open("busy");
  EXPECT_FALSE(start(std::nullopt, false).has_value());
}

}  // namespace
}  // namespace parlix::recording
