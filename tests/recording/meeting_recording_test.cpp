/*
 * Runs whole recordings without a microphone or a real vendor: one-second batches go through a
 * channel into run_recording or recording_thread_body, pieces are uploaded to a fake HTTP server,
 * and the emitted events, the transcript and the MP3 are checked afterwards. The fixture builds a
 * working job, and a test changes just the part it is about before it runs it. Tests that run
 * several cases give the job a new app handle and a fresh sessions folder per case, because events
 * pile up and a finished session is renamed. Where timing matters, a feeder thread or an event
 * listener reacts to events instead of sleeping.
 */
#include "recording/meeting_recording.h"
#include "recording/piece_transcriber.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/try.h"
#include "media/encoder.h"
#include "platform/fake/fake_app_handle.h"
#include "support/audio_probe.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/null_writer.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace parlix::recording {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeAppHandle;
using testing::FakeHttpServer;
using testing::Reply;

// Wraps the content in the smallest answer the tests need from a chat endpoint: one choice whose
// message holds the text.
std::string chat_reply(std::string_view content) {
  return json::dump(json::Json{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})}});
}

using testing::null_writer;

// GoogleTest builds a new fixture object per test, so the job, clock and app handle start fresh.
// The server is the one thing that carries over, along with its handlers and its list of past
// requests.
class MeetingTest : public testing::TempHome {
 protected:
  // With one channel, a batch of kRate samples is exactly one second, so the number of batches
  // sent equals the seconds recorded.
  static constexpr std::uint32_t kRate = 16000;

  // One server for the suite: the shared client's keep-alive connections make each shutdown slow.
  static void SetUpTestSuite() { server_ = new FakeHttpServer(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(folder());
    // Set again before each test because the server outlives them: a handler left by an earlier
    // test would otherwise answer here.
    server_->on("POST", "/audio/transcriptions", Reply::json(R"({"text":"hello there"})"));
    server_->on("POST", "/chat/completions", Reply::json(chat_reply("Weekly Planning")));
    // Audio and transcript share the stem kId. When a title is found both files move to the new
    // stem, so tests look under the new name after a titled run and under these paths after an
    // untitled one.
    job_.audio_path = folder() / (kId + ".mp3");
    job_.transcript_path = folder() / (kId + ".md");
    job_.session_id = kId;
    job_.language = "en";
    job_.transcription = {.api_key = "k", .base_url = server_->base_url(), .model = "whisper"};
    job_.chat = {.api_key = "k", .base_url = server_->base_url(), .model = "llama"};
    job_.app = app_;
    // The flags are shared atomics, so a feeder thread or a listener can set them while the loop
    // is running.
    job_.stop_flag = std::make_shared<std::atomic<bool>>(false);
    job_.pause_flag = std::make_shared<std::atomic<bool>>(false);
    job_.cap_continue_flag = std::make_shared<std::atomic<bool>>(false);
    // The job keeps a plain pointer. clock_ is declared before job_ and is therefore destroyed
    // after it.
    job_.clock = &clock_;
    job_.chunk_folder = root() / "chunks";
    // The end waits for the pieces: these tests look at the finished texts.
    job_.finish_wait = std::chrono::seconds(60);
    // Counts how often the recorder puts the state back itself. The tests expect 0 when the audio
    // simply runs out and 1 when the recorder ended the recording on its own, as at the cap or
    // after a write failure.
    job_.reset_state = [this] { ++resets_; };
  }

  fs::path folder() const { return root() / "sessions"; }

  // Sends `seconds` of one-second batches at kRate mono.
  static void send_seconds(Sender<Batch>& tx, std::uint32_t seconds, std::uint32_t rate = kRate) {
    // Sends a constant level in mono. At another rate a batch still lasts one second, because its
    // size follows the rate.
    for (std::uint32_t i = 0; i < seconds; ++i) tx.send(Batch(rate, 0.1f));
  }

  // Queues the whole recording before the loop starts, then drops the sender, so the loop works
  // through the queue and ends by itself. Sending and receiving share a thread here, so the
  // channel must be the unbounded one: with a bounded one the sends would block with nobody
  // reading.
  void run_with(std::uint32_t seconds, std::uint32_t rate = kRate, std::function<void()> stop_capture = {}) {
    auto [tx, rx] = channel<Batch>();
    send_seconds(tx, seconds, rate);
    { auto drop = std::move(tx); }
    run_recording(job_, rx, rate, 1, std::move(stop_capture));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name);
    return out;
  }
  // Keeps the order and the repeats of the event log, not the order of the wanted names. Comparing
  // the result with a list therefore checks sequence and count at once, while other events in
  // between do not matter.
  std::vector<std::string> names_among(std::initializer_list<std::string_view> wanted) const {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) out.push_back(n);
    return out;
  }
  // A file that cannot be read gives an empty text. A check that something is absent would pass on
  // that, so it needs a check beside it for something that is present.
  std::string transcript(const fs::path& p) const { return files::read_text(p).value_or(""); }

  // The date and time at the front survive the rename; the last part gives way to the suggested
  // title.
  inline static const std::string kId = "2026-03-14_09-00-00_Gesprek";
  inline static FakeHttpServer* server_ = nullptr;
  // Cases that need an empty event log replace this handle. The job holds its own shared pointer,
  // so job_.app has to be set again at the same time.
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  testing::FakeClock clock_;
  RecordingJob job_;
  int resets_ = 0;
};

// A label is the end of its piece, not its start: 70 seconds give 30 + 30 + 10, labelled 00:30,
// 01:00 and 01:10.
TEST_F(MeetingTest, PiecesAreAppendedInOrderAndSessionIsFinished) {
  run_with(70);
  // Two pieces in the loop, the last ten seconds at the end.
  const auto lines = app_->events_named("transcription");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].payload, (json::Json{{"text", "hello there"}, {"time", "00:30"}}));
  EXPECT_EQ(lines[1].payload["time"], "01:00");
  EXPECT_EQ(lines[2].payload["time"], "01:10");
  ASSERT_TRUE(app_->wait_for_event("session-complete"));
  const auto done = app_->events_named("session-complete").at(0).payload;
  const std::string new_id = "2026-03-14_09-00-00_Weekly Planning";
  EXPECT_EQ(json::dump(done),
            json::dump(json::Json{{"duration_seconds", 70}, {"id", new_id}, {"source", "recording"}}));
  const auto text = transcript(folder() / (new_id + ".md"));
  EXPECT_TRUE(text.starts_with("---\n")) << text;
  EXPECT_NE(text.find("duration: 70"), std::string::npos) << text;
  // A missing label gives npos, the largest value, so a missing first or second label already
  // fails the comparisons. Just the third needs its own check.
  const auto a = text.find("**[00:30]**"), b = text.find("**[01:00]**"), c = text.find("**[01:10]**");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << text;
  EXPECT_TRUE(fs::file_size(folder() / (new_id + ".mp3")) > 0);
  EXPECT_FALSE(fs::exists(job_.audio_path));
  // The page learns where the finished MP3 is now, after the rename.
  EXPECT_EQ(app_->events_named("recording-complete").at(0).payload, (folder() / (new_id + ".mp3")).string());
  // The suggestion still carries the old id, because that is the name the page knows until the
  // session is finished.
  EXPECT_EQ(app_->events_named("session-title-suggested").at(0).payload,
            (json::Json{{"id", kId}, {"title", "Weekly Planning"}}));
  // The page hears of the MP3 first and of the finished session second.
  EXPECT_EQ(names_among({"session-complete", "recording-complete"}),
            (std::vector<std::string>{"recording-complete", "session-complete"}));
  EXPECT_EQ(app_->tray_refreshes(), std::vector<bool>{false});
  EXPECT_EQ(resets_, 0);
  EXPECT_TRUE(fs::is_empty(job_.chunk_folder));  // piece files are removed after use
}

TEST_F(MeetingTest, PiecesAreRunsOfTheSessionStreamThatPlayOnTheirOwn) {
  // Meeting audio (48 kHz stereo as recorded, and 16 kHz mono for the longer cases: MPEG-2's
  // shorter frames; a tone under noise) in batches of uneven size, so the batch that crosses a
  // 30 s line runs past it. Each sample is encoded once: every uploaded piece is the
  // run of the session MP3's frames made while its samples came, decodes on its own to their
  // length (within what LAME holds back, a few frames), and the pieces follow each other
  // without a gap or an overlap; the session's MP3 is one whole file, however it was cut.
  struct Case {
    double seconds;
    // A piece closes with the batch that reaches the 30 s line, and what is left makes the last
    // one.
    std::size_t pieces;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  // The lengths leave room for the overrun. A batch has at most 12999 frames, which is 0.27 s at
  // 48 kHz, so 30.4 s still leaves audio for a second piece. At 16 kHz it is 0.81 s, so two cuts
  // come before 61.7 s and 64.7 s gives three pieces.
  const Case cases[] = {{4.3, 1, 48000, 2}, {30.4, 2, 48000, 2}, {29.9, 1, 16000, 1}, {64.7, 3, 16000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s at " << c.rate << " Hz, " << c.channels << " ch");
    const std::uint32_t rate = c.rate;
    const std::uint16_t channels = c.channels;
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    job_.session_id = kId;
    // The previous case left a finished session under the same title, so the folder is emptied to
    // free that name.
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::mutex mutex;
    std::vector<std::string> uploads;
    // Answers are made away from the test's thread, hence the lock around the list. Uploads are
    // kept in the order they arrive, which the comparison with the session's MP3 further down
    // relies on.
    server_->on("POST", "/audio/transcriptions", [&](const testing::RecordedRequest& r) {
      for (const auto& part : r.multipart())
        if (part.name == "file") {
          std::lock_guard lock(mutex);
          uploads.push_back(part.data);
        }
      return Reply::json(R"({"text":"hello there"})");
    });
    // Repeats the recorder's cutting rule on the sending side, to know how long each upload should
    // be. It starts with one open piece of zero length.
    std::vector<double> piece_seconds(1, 0.0);
    auto [tx, rx] = channel<Batch>();
    std::uint32_t state = 1;
    std::uint64_t sent = 0;
    // Truncated to whole frames before the channels are multiplied in, so a stereo stream never
    // ends on half a frame.
    const auto total = static_cast<std::uint64_t>(c.seconds * rate) * channels;
    std::uint64_t in_piece = 0;
    for (std::size_t i = 0; sent < total; ++i) {
      // Sizes run from 4000 to 12999 frames: 4000 for the first batch, 11919 for the second, 10838
      // for the third. The last one is cut to what remains. Multiplying by the channel count keeps
      // the two samples of a frame in the same batch.
      Batch batch(std::min<std::uint64_t>(channels * (4000 + (i * 7919) % 9000), total - sent));
      for (std::size_t k = 0; k < batch.size(); ++k, ++sent) {
        // Unsigned arithmetic wraps, which is what makes this a repeatable noise source. The state
        // starts at 1 in each case, so a failure can be reproduced.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, and dividing by 2^24 gives a
        // value from -0.5 up to but not including 0.5. Together with the tone the sample stays
        // within about 0.5 either way, so nothing clips.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        // The integer division gives both samples of a stereo frame the same tone phase, while the
        // noise differs between them.
        batch[k] = 0.4f * std::sin(static_cast<float>(sent / channels) * 0.03f) + 0.2f * noise;
      }
      in_piece += batch.size();
      piece_seconds.back() += static_cast<double>(batch.size()) / (rate * channels);
      // For 48 kHz stereo the line is at 30 * 48000 * 2 = 2,880,000 samples. The batch that
      // crosses it belongs wholly to the piece it closes, so the count restarts at zero and not at
      // the overrun.
      if (in_piece >= std::uint64_t{kChunkSeconds} * rate * channels) {
        piece_seconds.push_back(0.0);
        in_piece = 0;
      }
      tx.send(std::move(batch));
    }
    // If the last batch lands on a line, a piece has been opened that gets no audio. The recorder
    // uploads nothing for it, so it is not expected either.
    if (piece_seconds.back() == 0.0) piece_seconds.pop_back();
    ASSERT_EQ(piece_seconds.size(), c.pieces);
    { auto drop = std::move(tx); }
    run_recording(job_, rx, rate, channels);
    ASSERT_TRUE(app_->wait_for_event("session-complete"));

    const auto session_path = folder() / "2026-03-14_09-00-00_Weekly Planning.mp3";
    const auto session = files::read_bytes(session_path);
    ASSERT_TRUE(session);
    const auto whole = testing::probe_audio(session_path);
    ASSERT_TRUE(whole);
    // What LAME holds back or adds (its start delay, the look-ahead at a cut, the padding that
    // pushes the last samples out) is a few frames: 1152 samples each in MPEG-1, 576 below.
    const double slack = 6.0 * (rate >= 32000 ? 1152 : 576) / rate;
    // The lower bound has no slack: padding may lengthen the file, but a shorter one would mean
    // lost samples.
    EXPECT_GE(whole->duration, c.seconds);
    EXPECT_LT(whole->duration, c.seconds + slack);
    std::lock_guard lock(mutex);
    ASSERT_EQ(uploads.size(), c.pieces);
    std::string joined;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "piece " << i + 1);
      joined += uploads[i];
      const auto piece = write_file(fmt::format("upload_{}.mp3", i), uploads[i]);
      const auto probe = testing::probe_audio(piece);
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->sample_rate, static_cast<int>(rate));
      EXPECT_EQ(probe->channels, channels);
      EXPECT_NEAR(probe->duration, piece_seconds[i], slack);
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both MP3s when they differ.
    EXPECT_TRUE(joined == *session) << "the pieces are not the session's stream, in order";
    EXPECT_TRUE(fs::is_empty(job_.chunk_folder));
  }
}

TEST_F(MeetingTest, PieceThatOutlivesItsTimeOutIsMarkedAtItsPlace) {
  // Checks the default on an untouched job, since the test itself runs with a much shorter
  // time-out.
  EXPECT_EQ(RecordingJob{}.chunk_timeout, std::chrono::seconds(120));
  // The first piece's answer would come long after the recording has ended; the others answer
  // at once, well within the time-out even on a loaded machine.
  job_.chunk_timeout = std::chrono::seconds(5);
  Reply late = Reply::json(R"({"text":"too late"})");
  late.delay = std::chrono::seconds(60);
  // When the list is used up, the last reply is given again: three pieces are sent here, and the
  // second and third both get "in time".
  server_->on_sequence("POST", "/audio/transcriptions", {late, Reply::json(R"({"text":"in time"})")});
  run_with(65);
  ASSERT_TRUE(app_->wait_for_event("session-complete"));
  const auto lines = app_->events_named("transcription");
  // The timed-out piece sends no text event. The pieces at 01:00 and 01:05 do, so the first event
  // already has the second piece's time.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].payload, (json::Json{{"text", "in time"}, {"time", "01:00"}}));
  EXPECT_EQ(lines[1].payload["time"], "01:05");
  EXPECT_EQ(app_->events_named("transcription-error").size(), 1u);
  const auto text = transcript(folder() / "2026-03-14_09-00-00_Weekly Planning.md");
  EXPECT_EQ(text.find("too late"), std::string::npos) << text;
  // The marker stands before the later text although the piece failed, so the transcript keeps one
  // line per piece in the order they were spoken.
  const auto marked = text.find("**[00:30]** [this segment could not be transcribed]\n\n");
  const auto next = text.find("**[01:00]** in time");
  EXPECT_TRUE(marked != std::string::npos && next != std::string::npos && marked < next) << text;
}

// Shorter than one piece, so the ten seconds go out as the final piece when the recording ends.
// Whether that happens depends on having a key or a custom endpoint; the session is finished in
// either case.
TEST_F(MeetingTest, StopAfterTenSecondsWithAndWithoutKey) {
  struct Case {
    const char* key;
    bool custom_endpoint;  // the user's own server, which may need no key
    bool transcribed;
  };
  for (const Case c : {Case{"k", false, true}, Case{"", false, false}, Case{"", true, true}}) {
    SCOPED_TRACE(fmt::format("key '{}', custom {}", c.key, c.custom_endpoint));
    fs::remove_all(folder());
    fs::create_directories(folder());
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    // Transcription and chat get the same settings, so the case without a key has no title either
    // and keeps its id.
    job_.transcription.api_key = job_.chat.api_key = c.key;
    job_.transcription.custom_endpoint = job_.chat.custom_endpoint = c.custom_endpoint;
    std::vector<std::string> lines;
    // The sink writes into a local list, so it has to be taken out again before that list goes out
    // of scope at the end of the case.
    log::set_sink([&lines](std::string_view line) {
      if (line.starts_with("[REC] Final chunk result: ")) lines.emplace_back(line);
    });
    run_with(10);
    log::set_sink(nullptr);
    // The log line is expected just when the piece was sent, so an empty list shows that the
    // transcription step was skipped and not that it failed quietly.
    EXPECT_EQ(lines,
              c.transcribed ? std::vector<std::string>{"[REC] Final chunk result: ok"} : std::vector<std::string>{});
    const auto done = app_->events_named("session-complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["duration_seconds"], 10);
    if (c.transcribed) {
      EXPECT_EQ(app_->events_named("transcription").at(0).payload["time"], "00:10");
      EXPECT_EQ(done[0].payload["id"], "2026-03-14_09-00-00_Weekly Planning");
    } else {
      EXPECT_TRUE(app_->events_named("transcription").empty());
      EXPECT_EQ(done[0].payload["id"], kId);
      // Without a key the transcript still has its front matter at the original path, but no line
      // for a piece.
      const auto text = transcript(job_.transcript_path);
      EXPECT_TRUE(text.starts_with("---\n") && text.find("**[") == std::string::npos) << text;
    }
  }
}

TEST_F(MeetingTest, NoSamplesDiscardsTheSession) {
  run_with(0);
  EXPECT_EQ(names_among({"session-complete", "recording-complete", "transcription"}),
            std::vector<std::string>{"recording-complete"});
  // A null payload tells the page that the recording ended without leaving a file.
  EXPECT_TRUE(app_->events_named("recording-complete")[0].payload.is_null());
  EXPECT_FALSE(fs::exists(job_.audio_path));
  EXPECT_FALSE(fs::exists(job_.transcript_path));
}

TEST_F(MeetingTest, FailingFirstPieceDoesNotStopTheRecording) {
  // A refused request is not retried; the piece keeps its place with the marker.
  server_->on_sequence("POST", "/audio/transcriptions",
                       {Reply::json(R"({"error":"bad"})", 400), Reply::json(R"({"text":"second part"})")});
  // Exactly two full pieces, with nothing left over for a final one.
  run_with(60);
  const auto errors = app_->events_named("transcription-error");
  // Also shows that there was no retry: a second attempt for piece 1 would have taken the "second
  // part" reply, and no error would have been reported.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].payload.get<std::string>().starts_with("Chunk 1 ERROR: ")) << errors[0].payload;
  // Only piece 1 asks for a title during the recording; the final title comes from piece 2.
  EXPECT_TRUE(app_->events_named("session-title-suggested").empty());
  const auto text = transcript(folder() / "2026-03-14_09-00-00_Weekly Planning.md");
  EXPECT_NE(text.find("**[00:30]** [this segment could not be transcribed]"), std::string::npos) << text;
  EXPECT_NE(text.find("**[01:00]** second part"), std::string::npos) << text;
}

// Ten seconds count, a minute arrives during the pause and is thrown away, and five more count,
// which makes 15.
TEST_F(MeetingTest, PauseStopsTimeAndDropsAudio) {
  // One slot: each send returns only once the loop has taken the batch before it.
  auto [tx, rx] = bounded_channel<Batch>(1);
  // The thread owns the sender, so the channel closes when the feeder ends, and that ends the
  // recording. A failed ASSERT in here returns from the lambda alone, which also drops the sender,
  // so run_recording still comes to an end.
  std::thread feeder([&, tx = std::move(tx)]() mutable {
    send_seconds(tx, 10);
    // Waits for the tenth second to be counted before pausing. Otherwise batches still on their
    // way would be dropped and the pause would be reported at an earlier second.
    ASSERT_TRUE(app_->wait_for_event("recording-time", 10));
    job_.pause_flag->store(true);
    ASSERT_TRUE(app_->wait_for_event("recording-paused"));
    send_seconds(tx, 60);
    // Two empty batches behind the paused minute: once the second is in the slot, the loop has
    // dealt with the whole minute (and an empty batch adds no time either way).
    tx.send(Batch{});
    tx.send(Batch{});
    job_.pause_flag->store(false);
    ASSERT_TRUE(app_->wait_for_event("recording-resumed"));
    send_seconds(tx, 5);
  });
  run_recording(job_, rx, kRate, 1);
  feeder.join();
  EXPECT_EQ(app_->events_named("recording-paused").at(0).payload, 10);
  EXPECT_EQ(app_->events_named("recording-resumed").at(0).payload, 10);
  EXPECT_EQ(app_->events_named("recording-time").back().payload, 15);
  EXPECT_EQ(app_->events_named("session-complete").at(0).payload["duration_seconds"], 15);
}

// Time events stop at the second where the stop came, but what was already queued is still written
// and counted in the final duration.
TEST_F(MeetingTest, StopFlagEndsTheLoopWhileAudioKeepsComing) {
  // Five seconds were captured when the stop comes at three: the stop stops the capture (here:
  // drops its sender, behind which a feeder would go on) and the two queued seconds are kept.
  auto written = std::make_shared<testing::WrittenSamples>();
  job_.open_writer = testing::counting_writer(written);
  auto [tx, rx] = channel<Batch>();
  send_seconds(tx, 5);
  // Held in an optional so that the stop callback can destroy the sender, which is what closes the
  // channel here.
  std::optional<Sender<Batch>> sender(std::move(tx));
  bool capture_stopped = false;
  // The flag is set while second 3 is being reported, so the loop meets it before it takes a
  // fourth batch.
  app_->set_listener([&](const platform::fake::EmittedEvent& e) {
    if (e.name == "recording-time" && e.payload == 3) job_.stop_flag->store(true);
  });
  run_recording(job_, rx, kRate, 1, [&] {
    capture_stopped = true;
    sender.reset();
  });
  EXPECT_TRUE(capture_stopped);
  EXPECT_EQ(app_->events_named("recording-time").back().payload, 3);
  EXPECT_EQ(app_->events_named("session-complete").at(0).payload["duration_seconds"], 5);
  // All five seconds are in the session's audio and in its last piece.
  EXPECT_EQ(written->of(kId + ".mp3"), 5 * kRate);
  EXPECT_EQ(written->of("chunk_0001.mp3"), 5 * kRate);
}

// One row of the cap test. Times are in seconds of audio. ends_at is the last second reported, and
// also the payload of the auto-stop event where there is one.
struct CapCase {
  const char* name;
  bool focused;
  bool answer_continue;
  bool lose_focus_at_prompt;
  std::uint32_t seconds_sent;
  bool auto_stopped;
  std::uint32_t ends_at;
  // Sets the continue flag before the recording starts. Such an early answer must not count for a
  // question that has not been asked yet.
  bool answered_before_the_question = false;
};

// The cap is at 7200 s. Without focus the recording stops there. With focus the page is asked and
// has 300 s to answer, so silence ends it at 7500. Losing the focus ends it at the next second,
// 7201, and an answer lets it run until the audio is used up.
TEST_F(MeetingTest, TwoHourCap) {
  const CapCase cases[] = {
      {"background at the cap", false, false, false, 7300, true, 7200},
      {"focused, no answer", true, false, false, 7600, true, 7500},
      {"focused, lost focus", true, false, true, 7300, true, 7201},
      {"focused, continue", true, true, false, 7400, false, 7400},
      {"continue given before the question", true, false, false, 7600, true, 7500, true},
  };
  // 7600 seconds are 760,000 samples at this rate, against 121.6 million at kRate.
  constexpr std::uint32_t rate = 100;  // few samples per second; the cap counts audio seconds
  job_.open_writer = null_writer();
  // Pieces fail at once (nothing listens): the cap test is about time, not text.
  job_.transcription.base_url = fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    resets_ = 0;
    job_.cap_continue_flag->store(c.answered_before_the_question);
    // A new flag for each case, so that its last state can be checked without anything left from
    // the case before.
    job_.cap_question_pending = std::make_shared<std::atomic<bool>>(false);
    app_->set_main_window_focused(c.focused);
    // The handle is captured as a plain pointer: a shared one inside the handle's own listener
    // would keep the handle alive for good.
    app_->set_listener([&, app = app_.get()](const platform::fake::EmittedEvent& e) {
      if (e.name != "recording-cap-prompt") return;
      // The flag must already be up when the question goes out, because the page may answer
      // straight from the event, as the next line does.
      EXPECT_TRUE(job_.cap_question_pending->load());
      if (c.answer_continue) job_.cap_continue_flag->store(true);
      if (c.lose_focus_at_prompt) app->set_main_window_focused(false);
    });
    // Stays empty when the callback is not called, which is expected when the audio runs out by
    // itself. Otherwise the number of events at that moment splits the log into before and after
    // the capture stop.
    std::optional<std::size_t> events_at_capture_stop;
    run_with(c.seconds_sent, rate, [&] { events_at_capture_stop = app_->events().size(); });
    EXPECT_EQ(app_->events_named("recording-auto-stopped").size(), c.auto_stopped ? 1u : 0u);
    EXPECT_EQ(events_at_capture_stop.has_value(), c.auto_stopped);
    if (events_at_capture_stop) {
      // The capture stopped at the cap, before the last piece was sent (its failure is the
      // last transcription error) and before the session was finished.
      const auto all = names();
      const auto after_stop = all.begin() + static_cast<std::ptrdiff_t>(*events_at_capture_stop);
      // The search covers just the events before the stop, and getting its end back means nothing
      // was found. The two checks below search the rest: the last piece's failure must be there,
      // and no further second may be counted.
      EXPECT_EQ(std::find(all.begin(), after_stop, "recording-complete"), after_stop);
      EXPECT_NE(std::find(after_stop, all.end(), "transcription-error"), all.end());
      EXPECT_EQ(std::find(after_stop, all.end(), "recording-time"), all.end());
    }
    EXPECT_EQ(app_->events_named("recording-time").back().payload, c.ends_at);
    EXPECT_EQ(resets_, c.auto_stopped ? 1 : 0);
    // Only a focused window is asked, and it is asked once.
    EXPECT_EQ(app_->events_named("recording-cap-prompt").size(), c.focused ? 1u : 0u);
    // No question may be left open once the recording is over, whichever way it ended.
    EXPECT_FALSE(job_.cap_question_pending->load());
    if (c.answer_continue) {
      EXPECT_EQ(app_->events_named("recording-cap-dismissed").at(0).payload, 7201);
    }
    if (c.auto_stopped) {
      EXPECT_EQ(app_->events_named("recording-auto-stopped")[0].payload, c.ends_at);
      // The auto-stop event comes last, so the session it speaks of is already finished when the
      // page hears it.
      EXPECT_EQ(names_among({"session-complete", "recording-complete", "recording-auto-stopped"}),
                (std::vector<std::string>{"recording-complete", "session-complete", "recording-auto-stopped"}));
      ASSERT_EQ(app_->notifications().size(), 1u);
      EXPECT_EQ(app_->notifications()[0].title, "Recording stopped");
    }
    // Rename the finished session out of the way of the next case.
    fs::remove_all(folder());
    fs::create_directories(folder());
  }
}

TEST_F(MeetingTest, CrashIsSalvaged) {
  // The writer throws as the third piece begins, after two pieces reached the transcript.
  class ThrowsLater final : public SampleWriter {
   public:
    // Wraps the real writer, so the audio before the failure is truly encoded and there is
    // something to salvage.
    explicit ThrowsLater(std::unique_ptr<SampleWriter> inner) : inner_(std::move(inner)) {}
    std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) override {
      written_ += samples.size();
      // The limit is 2 * 30 * 16000 = 960,000 samples. The sixtieth batch reaches it exactly and
      // passes; the sixty-first goes over it and throws. The count belongs to one writer object,
      // so a writer for a single piece stays far below it.
      if (written_ > std::uint64_t{2} * kChunkSeconds * kRate) throw std::runtime_error("disk on fire");
      return inner_->write_samples(samples);
    }
    std::expected<fs::path, encoder::EncoderError> finalize() override { return inner_->finalize(); }
    // Passed on together with take_frames, so that frames are shared with the pieces just as with
    // the unwrapped writer.
    bool shares_frames() const override { return inner_->shares_frames(); }
    std::vector<unsigned char> take_frames() override { return inner_->take_frames(); }

   private:
    std::unique_ptr<SampleWriter> inner_;
    std::uint64_t written_ = 0;
  };
  auto real = mp3_writer();
  job_.open_writer =
      [real](const fs::path& path, std::uint32_t rate,
             std::uint16_t channels) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
    auto inner = TRY(real(path, rate, channels));
    return std::make_unique<ThrowsLater>(std::move(inner));
  };
  auto [tx, rx] = channel<Batch>();
  send_seconds(tx, 100);
  { auto drop = std::move(tx); }
  // Takes the place of the microphone. The receiver is moved out, so this start can be used once.
  job_.start_capture = [&rx](const std::optional<std::string>&, bool) -> std::expected<Capture, std::string> {
    return Capture{std::move(rx), kRate, 1, nullptr};
  };
  // Runs on the test's own thread, so an exception that got out of the thread body would fail the
  // test here.
  recording_thread_body(job_);
  EXPECT_EQ(app_->events_named("recording-error").at(0).payload, "Internal error: disk on fire");
  EXPECT_TRUE(app_->events_named("recording-complete").at(0).payload.is_null());
  // The salvaged session is marked partial, keeps its id and reports 0 seconds in the event, while
  // the front matter below has 90. The two numbers are not meant to be compared with each other.
  EXPECT_EQ(json::dump(app_->events_named("session-complete").at(0).payload),
            json::dump(json::Json{{"duration_seconds", 0}, {"id", kId}, {"partial", true}, {"source", "recording"}}));
  const auto text = transcript(job_.transcript_path);
  EXPECT_NE(text.find("duration: 90"), std::string::npos) << text;
  EXPECT_NE(text.find("**[01:00]**"), std::string::npos) << text;
}

// A failure must reach the user by one way: as the answer to the waiting start, or as an event
// from the thread. Both would report it twice, neither would lose it.
TEST_F(MeetingTest, CaptureFailureIsReportedOnce) {
  // A start still waiting takes the failure over and answers with it; once it stopped waiting
  // (or when nobody waits), the thread tells the page and puts the state back itself.
  enum class Starter { none, waiting, gave_up };
  for (const auto starter : {Starter::none, Starter::waiting, Starter::gave_up}) {
    SCOPED_TRACE(static_cast<int>(starter));
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    resets_ = 0;
    // A new object for each case, because it keeps the outcome. A null pointer means that nobody
    // waits for the start.
    job_.capture_start = starter == Starter::none ? nullptr : std::make_shared<CaptureStart>();
    job_.start_capture = [](const std::optional<std::string>&, bool) -> std::expected<Capture, std::string> {
      return std::unexpected(std::string("No microphone found"));
    };
    if (starter == Starter::gave_up) {
      // A wait of zero runs out before the thread body has even begun. Giving up like this is what
      // hands the reporting over to the thread.
      EXPECT_EQ(job_.capture_start->wait_for(std::chrono::milliseconds(0)).state, CaptureStart::State::starting);
    }
    recording_thread_body(job_);
    if (starter == Starter::waiting) {
      // The thread body has already returned, so the outcome is there and needs no waiting time.
      const auto outcome = job_.capture_start->wait_for(std::chrono::milliseconds(0));
      EXPECT_EQ(outcome.state, CaptureStart::State::failed);
      EXPECT_EQ(outcome.failure, "No microphone found");
      // The waiting start gets the failure as its answer and deals with the rest, so the thread
      // sends no event, refreshes no tray and resets nothing.
      EXPECT_TRUE(names().empty());
      EXPECT_TRUE(app_->tray_refreshes().empty());
      EXPECT_EQ(resets_, 0);
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"recording-error"});
      EXPECT_EQ(app_->events_named("recording-error")[0].payload, "No microphone found");
      EXPECT_EQ(app_->tray_refreshes(), std::vector<bool>{false});
      EXPECT_EQ(resets_, 1);
    }
    EXPECT_FALSE(fs::exists(job_.audio_path));
  }
}

TEST_F(MeetingTest, ChecklistIsEvaluatedAndWrittenToFrontMatter) {
  // Titles and checklist go to the same address, so the handler tells them apart by the text of
  // the request.
  server_->on("POST", "/chat/completions", [](const testing::RecordedRequest& r) {
    // Title requests ask for a few words; the checklist asks YES/NO per item.
    if (r.body.find("YES") != std::string::npos) return Reply::json(chat_reply("YES, NO"));
    return Reply::json(chat_reply("Weekly Planning"));
  });
  job_.checklist.items->set({"Budget", "Hiring", "Roadmap"});
  job_.checklist.name->set("Team");
  auto [tx, rx] = channel<Batch>();
  send_seconds(tx, 30);
  // The first piece is queued already, but the sender stays open until the checklist result has
  // arrived. If the channel closed before that, the recording could end while the evaluation is
  // still on its way.
  std::thread feeder([&, tx = std::move(tx)]() mutable {
    ASSERT_TRUE(app_->wait_for_event("checklist-update"));
    send_seconds(tx, 5);
  });
  run_recording(job_, rx, kRate, 1);
  feeder.join();
  // Three items, but the answer has just two words: the item without an answer counts as not
  // covered.
  EXPECT_EQ(app_->events_named("checklist-update").at(0).payload, (json::Json{true, false, false}));
  const auto text = transcript(folder() / "2026-03-14_09-00-00_Weekly Planning.md");
  EXPECT_NE(text.find("Team"), std::string::npos) << text;
  EXPECT_NE(text.find("Budget"), std::string::npos) << text;
}

// Holds the vendor's answers until opened (also when the test ends early).
class Gate {
 public:
  ~Gate() { open(); }
  // The change is made under the lock, so a waiter that has just seen the gate closed cannot miss
  // the wake-up. The gate does not close again, and opening it twice does no harm.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so a gate opened earlier
    // lets the caller straight through.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Stands for a final result: the piece was refused, timed out or ran out of attempts. The label
// stays in front of it.
const std::string kFailedMarker = "[this segment could not be transcribed]";
// Stands for a piece without a result yet when the session is finished. It gives way later to the
// text or to the marker above, and stays if the app shuts down first.
const std::string kOwedMarker = "[this segment is still being transcribed]";

TEST_F(MeetingTest, TransientPieceFailuresAreRetriedAndAPieceWithoutTextIsMarked) {
  Reply limited = Reply::json(R"({"error":"slow down"})", 429);
  limited.headers = {{"Retry-After", "1"}};
  // The status arrives, but the connection ends in the middle of the body. The status has to be
  // enough to make this a failure worth a retry.
  Reply broken_off;
  broken_off.status = 503;
  broken_off.chunks = {R"({"error":)"};
  broken_off.cut_after_chunks = true;
  const Reply ok = Reply::json(R"({"text":"hello there"})");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // Counts the first attempt too: 4 means one attempt and three retries.
    std::size_t requests;
    bool text;
  };
  const Case cases[] = {
      {"500 once", {Reply::json("{}", 500), ok}, 2, true},
      {"429 with Retry-After", {limited, ok}, 2, true},
      {"503 whose body breaks off", {broken_off, ok}, 2, true},
      {"503 every time", {Reply::json("{}", 503)}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    server_->on_sequence("POST", "/audio/transcriptions", c.replies);
    // The shared server still lists the requests of earlier cases and tests, so just the
    // difference counts.
    const auto before = server_->requests_to("/audio/transcriptions").size();
    run_with(30);
    EXPECT_EQ(server_->requests_to("/audio/transcriptions").size() - before, c.requests);
    // The title comes from the transcribed text. A piece that failed for good leaves nothing to
    // name the session after, so it keeps its id.
    const auto id = c.text ? "2026-03-14_09-00-00_Weekly Planning" : kId;
    const auto text = transcript(folder() / (std::string(id) + ".md"));
    EXPECT_NE(text.find(c.text ? "**[00:30]** hello there\n" : "**[00:30]** " + kFailedMarker + "\n"),
              std::string::npos)
        << text;
    // A failure that a retry made good is not reported to the page; one that used up the retries
    // is reported once.
    EXPECT_EQ(app_->events_named("transcription-error").size(), c.text ? 0u : 1u);
  }
}

TEST_F(MeetingTest, PiecesBehindASlowVendorWaitAsFilesAndGoOutOneByOne) {
  // Shared with the server's handler, which may still be waking when the test ends.
  auto gate = std::make_shared<Gate>();
  std::mutex mutex;
  std::vector<std::size_t> upload_sizes;
  auto asked = std::make_shared<std::atomic<int>>(0);
  server_->on("POST", "/audio/transcriptions", [&, gate, asked](const testing::RecordedRequest& r) {
    // Counted before the handler blocks, so a request that is still being held is visible to the
    // feeder.
    ++*asked;
    gate->wait();
    for (const auto& part : r.multipart())
      if (part.name == "file") {
        std::lock_guard lock(mutex);
        upload_sizes.push_back(part.data.size());
      }
    return Reply::json(R"({"text":"hello there"})");
  });
  // One slot: the feeder gets through 100 s only if the loop goes on reading while the vendor
  // holds the first piece.
  auto [tx, rx] = bounded_channel<Batch>(1);
  std::thread feeder([&, tx = std::move(tx)]() mutable {
    send_seconds(tx, 100);
    // EXPECT and not ASSERT: the feeder must get as far as opening the gate, or the held answer
    // would keep the recording waiting at its end.
    EXPECT_TRUE(app_->wait_for_event("recording-time", 100));
    // Piece 1 is out, pieces 2 and 3 wait as files, piece 4 is being written; one request so far.
    std::size_t files = 0;
    // Searches subfolders as well, and adds 1 for each MP3 and 0 for anything else.
    for (const auto& e : fs::recursive_directory_iterator(job_.chunk_folder)) files += e.path().extension() == ".mp3";
    EXPECT_EQ(files, 4u);
    // The request travels on its own time, so the count may need a moment to reach 1. It must be
    // no more than that even though two finished pieces are waiting.
    EXPECT_TRUE(testing::eventually([&] { return *asked == 1; }));
    gate->open();
  });
  run_recording(job_, rx, kRate, 1);
  feeder.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(upload_sizes.size(), 4u);
  // None longer than the first, but for the frame or two LAME held back at a cut (a frame at
  // 16 kHz and 128 kbit/s is 576 bytes).
  for (std::size_t size : upload_sizes) EXPECT_LE(size, upload_sizes[0] + 2 * 576);
  const auto text = transcript(folder() / "2026-03-14_09-00-00_Weekly Planning.md");
  for (const char* label : {"00:30", "01:00", "01:30", "01:40"})
    EXPECT_NE(text.find(fmt::format("**[{}]** hello there", label)), std::string::npos) << label << text;
  EXPECT_TRUE(fs::is_empty(job_.chunk_folder));
}

TEST_F(MeetingTest, StopWithAHangingVendorFinishesTheSessionAtOnce) {
  // The session is finished and announced while every piece is still owed, each said to be
  // still being transcribed; then the vendor answers (the lines become text), refuses the
  // pieces (they could not be transcribed) or the app shuts down (the pieces stay owed).
  enum class Then { vendor_answers, vendor_refuses, shutdown };
  for (const auto then : {Then::vendor_answers, Then::vendor_refuses, Then::shutdown}) {
    const bool vendor_answers = then == Then::vendor_answers;
    SCOPED_TRACE(vendor_answers ? "vendor answers later" : then == Then::shutdown ? "shutdown first" : "refused");
    fs::remove_all(folder());
    fs::create_directories(folder());
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    // With no waiting time the session is closed while the answers are still held back, unlike in
    // the other tests.
    job_.finish_wait = std::chrono::milliseconds(0);
    // A stop request cannot be taken back, so each round needs its own source.
    std::stop_source shutdown;
    job_.shutdown = shutdown.get_token();
    auto gate = std::make_shared<Gate>();
    server_->on("POST", "/audio/transcriptions", [gate, then](const testing::RecordedRequest&) {
      gate->wait();
      return then == Then::vendor_refuses ? Reply::json(R"({"error":"bad audio"})", 400)
                                          : Reply::json(R"({"text":"hello there"})");
    });
    // On a thread of its own, because the recording does not return while its pieces are owed, and
    // the test has to look at the finished session in between.
    std::thread recording([&] { run_with(65); });
    ASSERT_TRUE(app_->wait_for_event("session-complete"));
    EXPECT_EQ(app_->events_named("session-complete")[0].payload["duration_seconds"], 65);
    // Nothing has been transcribed yet, so there is no title and the session keeps its id.
    EXPECT_EQ(app_->events_named("session-complete")[0].payload["id"], kId);
    const auto at_once = transcript(job_.transcript_path);
    EXPECT_TRUE(at_once.starts_with("---\nduration: 65\n")) << at_once;
    for (const char* label : {"00:30", "01:00", "01:05"})
      EXPECT_NE(at_once.find(fmt::format("**[{}]** {}\n", label, kOwedMarker)), std::string::npos) << label << at_once;
    EXPECT_EQ(at_once.find(kFailedMarker), std::string::npos) << at_once;
    // On shutdown the gate stays closed, so the pieces are cut off while the vendor still holds
    // the request.
    if (then == Then::shutdown)
      shutdown.request_stop();
    else
      gate->open();
    recording.join();
    // Read from the same path in all three rounds: text that comes in after the session was
    // announced does not rename it.
    const auto after = transcript(job_.transcript_path);
    EXPECT_TRUE(after.starts_with("---\nduration: 65\n")) << after;
    for (const char* label : {"00:30", "01:00", "01:05"}) {
      const auto line = fmt::format("**[{}]** {}\n", label,
                                    vendor_answers           ? "hello there"
                                    : then == Then::shutdown ? kOwedMarker
                                                             : kFailedMarker);
      EXPECT_NE(after.find(line), std::string::npos) << label << after;
    }
    // What the shutdown cut off waits, as kept audio, for the next start.
    std::vector<std::string> kept;
    // With an error code, a missing folder gives an empty list instead of an exception, as
    // expected in the rounds that end with nothing owed.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(owed_pieces_folder(folder()) / kId, ec))
      kept.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted before they are compared.
    std::ranges::sort(kept);
    // A kept piece is named by its number and its label, with a dash for the colon: piece 1 at
    // 00:30 becomes 0001_00-30.mp3.
    const std::vector<std::string> cut_off{"0001_00-30.mp3", "0002_01-00.mp3", "0003_01-05.mp3", "owed.json"};
    EXPECT_EQ(kept, then == Then::shutdown ? cut_off : std::vector<std::string>());
    EXPECT_EQ(fs::exists(owed_pieces_folder(folder())), then == Then::shutdown);
    // In the shutdown round the handler is still held and is let go here; in the other rounds the
    // gate is open already.
    gate->open();
  }
}

TEST_F(MeetingTest, WriteFailuresReachThePageAndEndTheRecording) {
  {
    SCOPED_TRACE("storage folder full");
    // At 16,000 bytes of MP3 per second the disk holds about four seconds, so it fills up long
    // before the 120 seconds are over.
    testing::SmallDisk disk(folder(), 64 * 1024);
    if (disk.mounted()) {
      app_ = std::make_shared<FakeAppHandle>();
      job_.app = app_;
      run_with(120);
      const auto errors = app_->events_named("recording-error");
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].payload.get<std::string>().find("No space left on device"), std::string::npos)
          << errors[0].payload;
      // Even after a write failure the session is finished and announced last.
      EXPECT_EQ(names_among({"recording-error", "recording-complete", "session-complete"}).back(), "session-complete");
      EXPECT_LT(app_->events_named("recording-time").back().payload.get<int>(), 120);
      EXPECT_EQ(resets_, 1);
    }
  }
  {
    SCOPED_TRACE("transcript cannot be written");
    // The transcript's own disk is full, the audio's is not.
    testing::SmallDisk full(root() / "full", 16 * 1024);
    // Skipping leaves the whole test, so the block for the temporary folder does not run then
    // either.
    if (!full.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    full.fill();
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    resets_ = 0;
    fs::remove_all(folder());
    fs::create_directories(folder());
    // This path stays in the job after the block, which is why the next block sets it back.
    job_.transcript_path = full.folder() / (kId + ".md");
    run_with(90);
    const auto errors = app_->events_named("recording-error");
    // One error for the whole recording: the first failed write ends it, so later pieces do not
    // repeat the message.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "Transcript write error: No space left on device");
    EXPECT_EQ(names_among({"recording-error", "recording-complete", "session-complete"}),
              (std::vector<std::string>{"recording-error", "recording-complete", "session-complete"}));
    EXPECT_EQ(resets_, 1);
  }
  {
    SCOPED_TRACE("temporary folder full");
    testing::SmallDisk disk(job_.chunk_folder, 16 * 1024);
    if (disk.mounted()) {
      disk.fill();
      app_ = std::make_shared<FakeAppHandle>();
      job_.app = app_;
      resets_ = 0;
      fs::remove_all(folder());
      fs::create_directories(folder());
      job_.transcript_path = folder() / (kId + ".md");
      run_with(60);
      // The pieces' text is missing, the session itself is whole.
      const auto errors = app_->events_named("transcription-error");
      // A piece file that cannot be written costs that piece its text and nothing more, so both
      // pieces report it and the recording goes on to its normal end.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0].payload, "Chunk 1 ERROR: piece file: No space left on device");
      EXPECT_TRUE(app_->events_named("recording-error").empty());
      const auto text = transcript(job_.transcript_path);
      EXPECT_NE(text.find("**[00:30]** " + kFailedMarker), std::string::npos) << text;
      EXPECT_NE(text.find("**[01:00]** " + kFailedMarker), std::string::npos) << text;
      EXPECT_EQ(resets_, 0);
    }
  }
}

TEST_F(MeetingTest, AnMp3ThatCannotBeOpenedEndsTheRecordingAndTellsThePage) {
  struct Case {
    const char* name;
    // Called after the folders have been made anew, so that it can spoil them just before the
    // recording starts.
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"the file cannot be created (injected, after an empty file appeared)",
       [this] {
         job_.open_writer = [](const fs::path& path, std::uint32_t,
                               std::uint16_t) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
           // Leaves an empty file behind before it fails, so the check that no MP3 remains shows
           // that the recorder cleans up.
           std::ofstream{path};
           return std::unexpected(encoder::EncoderError{encoder::EncoderErrorKind::io, "Read-only file system"});
         };
       },
       "MP3 encoder create error: Read-only file system"},
      {"the storage folder is gone (a drive not mounted)", [this] { fs::remove_all(folder()); },
       "MP3 encoder create error: No such file or directory"},
      {"a file stands where the storage folder was",
       [this] {
         fs::remove_all(folder());
         std::ofstream(folder()) << "not a folder";
       },
       "MP3 encoder create error: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeAppHandle>();
    job_.app = app_;
    // The first case puts in a failing writer; the others need the real one to meet the broken
    // folder themselves.
    job_.open_writer = mp3_writer();
    resets_ = 0;
    fs::remove_all(folder());
    fs::remove_all(job_.chunk_folder);
    fs::create_directories(folder());
    c.arrange();
    bool capture_stopped = false;
    run_with(40, kRate, [&] { capture_stopped = true; });
    EXPECT_TRUE(capture_stopped);
    EXPECT_EQ(resets_, 1);
    const auto errors = app_->events_named("recording-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, c.error);
    // Time and transcription events are in the list to show that they did not occur. There is no
    // session-complete either, because no session came about.
    EXPECT_EQ(
        names_among({"recording-error", "recording-complete", "session-complete", "recording-time", "transcription"}),
        (std::vector<std::string>{"recording-error", "recording-complete"}));
    EXPECT_TRUE(app_->events_named("recording-complete")[0].payload.is_null());
    EXPECT_EQ(app_->tray_refreshes(), std::vector<bool>{false});
    // Nothing half-made: no MP3, no transcript, no piece.
    EXPECT_FALSE(fs::exists(job_.audio_path));
    EXPECT_FALSE(fs::exists(job_.transcript_path));
    // Either state is fine: the recording may end before the folder is made or after it.
    EXPECT_TRUE(!fs::exists(job_.chunk_folder) || fs::is_empty(job_.chunk_folder));
  }
}

TEST_F(MeetingTest, LostMicrophoneEndsTheRecordingAndTellsThePage) {
  // Set by the listener once second 40 has been counted, so the loss cannot cut off seconds that
  // are still queued.
  std::atomic<bool> lost{false};
  app_->set_listener([&](const platform::fake::EmittedEvent& e) {
    if (e.name == "recording-time" && e.payload == 40) lost = true;
  });
  // Forty seconds come, then nothing: the sound server is gone, the channel stays open.
  auto [tx, rx] = channel<Batch>();
  send_seconds(tx, 40);
  std::optional<Sender<Batch>> sender(std::move(tx));
  bool capture_stopped = false;
  // The last argument is asked for the capture's state. No batch comes and the channel stays open,
  // so that answer is what ends this recording.
  run_recording(
      job_, rx, kRate, 1,
      [&] {
        capture_stopped = true;
        sender.reset();
      },
      [&]() -> std::optional<std::string> {
        if (lost) return "Connection terminated";
        return std::nullopt;
      });
  EXPECT_TRUE(capture_stopped);
  EXPECT_EQ(app_->events_named("recording-error").at(0).payload, "Microphone lost: Connection terminated");
  EXPECT_EQ(app_->events_named("recording-time").back().payload, 40);
  EXPECT_EQ(names_among({"recording-error", "recording-complete", "session-complete"}),
            (std::vector<std::string>{"recording-error", "recording-complete", "session-complete"}));
  // Unlike a crash, a lost microphone leaves a normal session with its full duration.
  EXPECT_EQ(app_->events_named("session-complete").at(0).payload["duration_seconds"], 40);
  EXPECT_EQ(resets_, 1);
}

}  // namespace
}  // namespace parlix::recording
