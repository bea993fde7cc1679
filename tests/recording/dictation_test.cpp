/*
 * Runs whole dictations with a fake microphone, cue player, paste target and clock, and a real
 * HTTP client talking to a local fake server, inside a temporary home. The fixture's members are
 * what a DictationContext is built from; a test queues server replies, starts
 * ptt_record_and_transcribe or ptt_worker on a thread, counts "mic-level" events to know how much
 * was captured, then raises stop or sends Stop. Outcomes are read from the recorded events, pastes
 * and sleeps after the thread was joined. The retry loop and the level formula are tested at the
 * end without the fixture.
 */
#include "recording/dictation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/task_pool.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/memory_credential_store.h"
#include "recording/workers.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace parlix::dictation {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeAudioInput;
using platform::fake::FakeDevice;
using platform::fake::FakeFeed;
using platform::fake::FakeSignal;
using testing::Reply;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBatch = 1600;  // 100 ms

class DictationTest : public testing::TempHome {
 protected:
  void SetUp() override {
    // Comes first because config_dir() and root(), used below, belong to the temporary home. A
    // fatal failure in SetUp keeps the test body from running.
    TempHome::SetUp();
    auto c = http::HttpClient::create({.connect_timeout = 1000ms, .request_timeout = 20000ms});
    ASSERT_TRUE(c.has_value());
    client = std::move(*c);
    store = std::make_shared<platform::fake::MemoryCredentialStore>();
    // An optional, since the folder it needs is not known when the fixture is constructed.
    settings_file.emplace(config_dir(), store);
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server.base_url() + "/v1";
    s.storage_path = (root() / "storage").string();
    // Differs from the language the first test makes current, so that test can tell which of the
    // two was sent.
    s.language = "nl";
    save();
    set_audio_seconds(1.0);
  }
  void save() { ASSERT_TRUE(settings_file->save_settings(s).has_value()); }

  // The microphone hears `seconds` of tone at once, then nothing more.
  void set_audio_seconds(double seconds, std::uint32_t rate = kRate, std::optional<std::uint64_t> limit = {}) {
    FakeFeed feed;
    // A batch is a tenth of a second: 1.0 s at 16000 Hz is 16000 frames in 10 batches of 1600,
    // each seen as one "mic-level" event. This is why dictate() is called with ten times the
    // seconds. An explicit limit wins over seconds, and a limit of 0 delivers no batch at all.
    feed.batch_frames = {rate / 10};
    feed.real_time = false;
    feed.frame_limit = limit ? limit : std::optional<std::uint64_t>(static_cast<std::uint64_t>(seconds * rate));
    audio.set_inputs({FakeDevice{{"mic", "Mic"}, FakeSignal::tone(rate, 1), platform::SampleFormat::f32, feed}});
  }
  // Replaces the earlier sequence. Its last reply also serves the requests that follow, so a
  // single 503 can answer several attempts.
  void reply(std::vector<Reply> replies) { server.on_sequence("POST", "/v1/audio/transcriptions", std::move(replies)); }

  DictationContext context() {
    // The encoder needs an existing folder for its temporary MP3; a missing one is an error case
    // of its own below.
    std::filesystem::create_directories(root() / "tmp");
    return DictationContext{app(), audio, cues,           paster, *settings_file, lang, *client,
                            clock, [] {}, root() / "tmp", 0ms};
  }

  // One dictation: stop is raised once `batches` batches were captured.
  void dictate(std::size_t batches) {
    auto ctx = context();
    std::atomic<bool> stop{false};
    std::thread run([&] { ptt_record_and_transcribe(ctx, stop, last); });
    // Stop is raised only after the audio has arrived, or the dictation could end with less than
    // the test counts on. The check is not a fatal one, so that stop is still raised and the
    // thread joined after a timeout.
    EXPECT_TRUE(app().wait_for_event("mic-level", batches, 5s));
    stop = true;
    run.join();
  }
  json::Json timing() {
    // The latest timing, or a null value when the dictation sent none.
    auto t = app().events_named("ptt-timing");
    return t.empty() ? json::Json() : t.back().payload;
  }
  std::vector<std::string> debug_texts() {
    std::vector<std::string> out;
    for (const auto& e : app().events_named("debug")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  testing::FakeHttpServer server;
  std::unique_ptr<http::HttpClient> client;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store;
  std::optional<settings::SettingsFile> settings_file;
  settings::Settings s;
  FakeAudioInput audio;
  platform::fake::FakeCuePlayer cues;
  platform::fake::FakePasteTarget target;
  testing::FakeClock clock;
  // Is constructed from target and clock, so it has to be declared after them.
  clipboard::DesktopPaster paster{target, clock};
  platform::fake::FakeAppHandle& app() { return *handle_; }
  // Builds a new handle in place of the old one, so event counts start from zero again. Call it
  // only while no dictation or worker is using the handle, and before context().
  void reset_events() { handle_.emplace(); }
  std::optional<platform::fake::FakeAppHandle> handle_{std::in_place};
  lang_state::CurrentLang lang;
  LastText last;
};

TEST_F(DictationTest, TranscribesPastesAndReportsTheTiming) {
  reply({Reply::json(R"({"text":"hello world"})")});
  lang.set_from_settings("de", "en");
  dictate(10);

  EXPECT_EQ(target.pasted(), std::vector<std::string>{"hello world"});
  EXPECT_EQ(last.get(), "hello world");
  ASSERT_EQ(app().events_named("ptt-result").size(), 1u);
  EXPECT_EQ(app().events_named("ptt-result")[0].payload, "hello world");
  EXPECT_EQ(app().activations(), std::vector<std::string>{"inline_dictation"});

  const auto parts = server.requests().back().multipart();
  bool language_sent = false;
  // True only if the form carries the current language "de"; the saved setting is "nl".
  for (const auto& p : parts)
    if (p.name == "language") language_sent = p.data == "de";
  EXPECT_TRUE(language_sent) << "the toggled language, not the setting";

  const auto t = timing();
  EXPECT_EQ(t["attempts_made"], 1);
  EXPECT_EQ(t["per_attempt_ms"].size(), 1u);
  EXPECT_EQ(t["total_backoff_ms"], 0);
  EXPECT_DOUBLE_EQ(t["audio_duration_sec"].get<double>(), 1.0);
  EXPECT_GT(t["mp3_size_kb"].get<double>(), 0.0);
  EXPECT_GE(t["paste_ms"].get<int>(), 230);  // the fake clock counts the paste's pauses
  EXPECT_EQ(t["relay"], false);
  const std::vector<std::string> keys{
      "total_ms",          "record_ms",     "audio_duration_sec", "mp3_size_kb",    "settings_ms",
      "creds_ms",          "dict_ms",       "mic_init_ms",        "encode_ms",      "runtime_ms",
      "pre_transcribe_ms", "transcribe_ms", "attempts_made",      "per_attempt_ms", "total_backoff_ms",
      "paste_ms",          "relay"};
  std::vector<std::string> got;
  for (const auto& [k, v] : t.items()) got.push_back(k);
  // Compares the order as well as the names, so the payload must keep its keys in the order of
  // insertion.
  EXPECT_EQ(got, keys);

  const auto log = read_file(root() / "storage/ptt-timing.log");
  EXPECT_NE(log.find(" [PTT TIMING] total="), std::string::npos);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_TRUE(std::filesystem::is_empty(root() / "tmp")) << "temporary MP3 left behind";
}

TEST_F(DictationTest, RetriesTransientFailuresWithBackoff) {
  struct Case {
    double seconds;
    std::vector<int> statuses;
    int attempts;
    int backoff;
    const char* code;  // expected ptt-error code, or nullptr for a success
  };
  // The number of attempts grows with the length of the speech: one for 1.5 s, three for 10 s,
  // four for 25 s. The wait doubles from 800 ms: 800 + 1600 = 2400 for three attempts, and 3200
  // more makes 5600 for four. 503 and 429 are tried again, 401 and 400 are not, however many
  // attempts the length would allow.
  const Case cases[] = {
      {10.0, {503, 503, 200}, 3, 2400, nullptr}, {25.0, {503}, 4, 5600, "server_busy"},
      {10.0, {429}, 3, 2400, "rate_limited"},    {1.5, {503}, 1, 0, "server_busy"},
      {10.0, {401}, 1, 0, "unauthorized"},       {10.0, {400}, 1, 0, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} s, first status {}", c.seconds, c.statuses[0]));
    // Without it the "mic-level" events of the case before would satisfy the wait in dictate() at
    // once.
    reset_events();
    std::vector<Reply> replies;
    for (int st : c.statuses) replies.push_back(st == 200 ? Reply::json(R"({"text":"ok"})") : Reply::json("{}", st));
    reply(replies);
    set_audio_seconds(c.seconds);
    // The clock is shared by the cases, so only the sleeps after this point belong to this one.
    const auto sleeps_before = clock.sleeps().size();
    dictate(static_cast<std::size_t>(c.seconds * 10));

    const auto t = timing();
    EXPECT_EQ(t["attempts_made"], c.attempts);
    EXPECT_EQ(t["total_backoff_ms"], c.backoff);
    ASSERT_EQ(t["per_attempt_ms"].size(), static_cast<std::size_t>(c.attempts));
    // Each attempt that was followed by another must have failed. The last one is judged further
    // down, as it may have succeeded.
    for (int i = 0; i + 1 < c.attempts; ++i)
      EXPECT_NE(t["per_attempt_ms"][i].get<std::string>().find("ms ERR("), std::string::npos);
    const auto sleeps = clock.sleeps();
    std::vector<std::chrono::nanoseconds> backoffs;
    // Drops the paste's pauses, of 150 ms and less; the shortest back-off is 800 ms.
    for (auto i = sleeps_before; i < sleeps.size(); ++i)
      if (sleeps[i] >= 800ms) backoffs.push_back(sleeps[i]);
    std::vector<std::chrono::nanoseconds> expected;
    // The first attempt has no wait before it, so the waits are those before attempts 2 and up.
    for (int k = 2; k <= c.attempts; ++k) expected.push_back(backoff_before(static_cast<std::uint32_t>(k)));
    EXPECT_EQ(backoffs, expected);
    const auto errors = app().events_named("ptt-error");
    if (c.code) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].payload["code"], c.code);
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(t["per_attempt_ms"].back().get<std::string>().find("ERR"), std::string::npos);
    }
  }
}

// The relay is offered only when it could serve: its token is stored and the switch is off. A
// switch left on without a token dictates with the user's own endpoint and offers nothing.
TEST_F(DictationTest, TimeoutOnShortSpeechSuggestsTheRelayOnlyWhenItCouldServe) {
  set_audio_seconds(1.5);
  // The reply comes after 800 ms but the client gives up after 300 ms. Speech of 1.5 s gets a
  // single attempt, so that one timeout is the outcome.
  client = std::move(*http::HttpClient::create({.connect_timeout = 1000ms, .request_timeout = 300ms}));
  Reply slow = Reply::json(R"({"text":"late"})");
  slow.delay = 800ms;
  reply({slow});
  dictate(15);
  auto errors = app().events_named("ptt-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["code"], "timeout");
  EXPECT_EQ(timing()["attempts_made"], 1);
  EXPECT_TRUE(app().events_named("relay-suggest").empty()) << "no relay token is stored";
  EXPECT_EQ(last.get(), "") << "a failure leaves the last text alone";
  EXPECT_TRUE(target.actions().empty());

  reset_events();
  // The same timeout again, now with a token stored and the switch off: the one combination in
  // which the suggestion is made.
  store->put("api_key_aig_token", "gw-token");
  reply({slow});
  dictate(15);
  EXPECT_EQ(app().events_named("relay-suggest").size(), 1u);

  reset_events();
  // An empty token counts as none, although the entry exists.
  store->put("api_key_aig_token", "");
  s.use_relay = true;
  save();
  reply({Reply::json("{}", 401)});
  dictate(15);
  EXPECT_EQ(app().events_named("ptt-error").size(), 1u);
  EXPECT_TRUE(app().events_named("relay-suggest").empty());
  // The field follows the switch, even though this dictation did not go through the relay.
  EXPECT_EQ(timing()["relay"], true);
}

TEST_F(DictationTest, BlankTextPastesThePlaceholderAndRepastePastesItAgain) {
  reply({Reply::json(R"({"text":"  \n "})")});
  dictate(10);
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"***"});
  EXPECT_EQ(app().events_named("ptt-result").at(0).payload, "***");
  // A dictation that yields no words does not count as an activation.
  EXPECT_TRUE(app().activations().empty());
  // The placeholder was pasted, yet the reported paste time stays 0.
  EXPECT_EQ(timing()["paste_ms"], 0);

  auto [tx, rx] = channel<hotkeys::Repaste>();
  // The receiver is moved into the lambda and from there into the worker, which needs a mutable
  // lambda.
  std::thread worker([&, rx = std::move(rx)]() mutable { workers::repaste_worker(std::move(rx), last, paster); });
  tx.send({});
  { auto drop = std::move(tx); }
  worker.join();
  EXPECT_EQ(target.pasted(), (std::vector<std::string>{"***", "***"}));
}

TEST_F(DictationTest, PasteFailureIsReportedAfterTheTextWasKept) {
  reply({Reply::json(R"({"text":"kept"})")});
  target.fail_clipboard("clipboard owner vanished");
  dictate(10);
  // The text is stored before the paste is tried, so a failing paste does not lose it and it can
  // be pasted again.
  EXPECT_EQ(last.get(), "kept");
  const auto errors = app().events_named("ptt-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (json::Json{{"code", "paste_failed"}, {"message", "clipboard owner vanished"}}));
  EXPECT_TRUE(app().events_named("ptt-result").empty());
}

// Each case breaks one step of the paste, through a function that sets the failure when given a
// text and clears it when given nullopt.
TEST_F(DictationTest, AnUndeliveredPasteFailsAndRepasteDeliversOnceTheCauseIsGone) {
  using Cause = std::function<void(std::optional<std::string>)>;
  const std::pair<const char*, Cause> cases[] = {
      {"the compositor refused the clipboard", [&](std::optional<std::string> e) { target.fail_clipboard(e); }},
      {"no key could be sent", [&](std::optional<std::string> e) { target.fail_keys(e); }},
  };
  for (const auto& [why, cause] : cases) {
    SCOPED_TRACE(why);
    reset_events();
    // Doubled braces are literal in fmt, so the reply is {"text":"no key could be sent"}. The same
    // words serve as spoken text and as failure message, which lets one string check the error,
    // the stored text and the repaste.
    reply({Reply::json(fmt::format(R"({{"text":"{}"}})", why))});
    cause(why);
    const auto pasted_before = target.pasted().size();
    dictate(10);
    EXPECT_EQ(target.pasted().size(), pasted_before);
    const auto errors = app().events_named("ptt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, (json::Json{{"code", "paste_failed"}, {"message", why}}));
    EXPECT_TRUE(app().events_named("ptt-result").empty());
    EXPECT_EQ(last.get(), why);

    // The repaste works from the stored text alone; no second dictation is needed.
    cause(std::nullopt);
    auto [tx, rx] = channel<hotkeys::Repaste>();
    tx.send({});
    { auto drop = std::move(tx); }
    workers::repaste_worker(std::move(rx), last, paster);
    ASSERT_EQ(target.pasted().size(), pasted_before + 1);
    EXPECT_EQ(target.pasted().back(), why);
  }
}

TEST_F(DictationTest, EarlyFailuresTellThePageWhyNothingWasPasted) {
  // Each ends the dictation before any request, with its debug line and a ptt-error the page
  // shows; the microphone is closed again and no temporary MP3 stays.
  std::optional<testing::SmallDisk> full_tmp;
  struct Case {
    const char* name;
    // Runs once the context is built and before the dictation starts, so it can alter the context
    // itself or the settings that the dictation will read.
    std::function<bool(DictationContext&)> arrange;  // false: cannot be arranged here
    bool captures;                                   // the failure comes after the capture
    std::string code;
    std::string message_start;
    std::string reason_start;  // the reason the page shows, without the message's English
  };
  // The rows follow the stages of a dictation, and each has its own code and message prefix. Where
  // the reason's exact wording depends on the JSON parser, its start is left empty and the checks
  // below only require that there is one.
  const Case cases[] = {
      {"no key for the vendor",
       [&](DictationContext&) {
         s.transcription_vendor = "groq";
         save();
         return true;
       },
       false, "no_api_key", "No API key!", ""},
      {"the microphone cannot be opened",
       [&](DictationContext&) {
         audio.fail_open("device busy");
         return true;
       },
       false, "microphone", "audio start: ", "device busy"},
      {"the settings cannot be read",
       [&](DictationContext&) {
         write_file("home/.config/parlix/config.json", "{ not json");
         return true;
       },
       false, "settings", "settings: ", ""},
      {"the temporary MP3 cannot be created",
       [&](DictationContext& ctx) {
         // This folder is not created, so opening the MP3 in it fails.
         ctx.temp_folder = root() / "gone";
         return true;
       },
       false, "encoder", "MP3 encoder: No such file or directory", "No such file or directory"},
      {"the temporary MP3 cannot be finished (full temporary folder)",
       [&](DictationContext& ctx) {
         // On a full disk the file can still be created, so the failure shows only when the MP3 is
         // finished, after the capture. Where the small disk cannot be mounted, the case is
         // skipped.
         full_tmp.emplace(root() / "small-tmp", 16 * 1024);
         if (!full_tmp->mounted()) return false;
         full_tmp->fill();
         ctx.temp_folder = full_tmp->folder();
         return true;
       },
       true, "encoder", "MP3 finalize: No space left on device", "No space left on device"},
  };
  // With an error_code the iterator does not throw on a missing folder but is empty at once, so
  // the case with the missing folder counts 0.
  auto temporary_mp3s = [](const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      n += e.path().filename().string().starts_with("parlix-ptt-");
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the small disk; the context that pointed to it ended with its iteration.
    full_tmp.reset();
    reset_events();
    // One case leaves unreadable JSON here. Removing the file, restoring the vendor and clearing
    // the open failure give each case the same working start, so it fails for its own cause alone.
    std::filesystem::remove(config_dir() / "parlix/config.json");
    s.transcription_vendor = "custom";
    save();
    audio.fail_open(std::nullopt);
    set_audio_seconds(1.0);
    auto ctx = context();
    if (!c.arrange(ctx)) continue;
    std::atomic<bool> stop{false};
    std::thread run([&] { ptt_record_and_transcribe(ctx, stop, last); });
    // Only this kind of failure lets the microphone deliver; in the others there is no level event
    // to wait for and the dictation ends by itself.
    if (c.captures) {
      EXPECT_TRUE(app().wait_for_event("mic-level", 5, 5s));
    }
    stop = true;
    run.join();
    const auto errors = app().events_named("ptt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["code"], c.code);
    const auto message = errors[0].payload["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    const auto reason = errors[0].payload["reason"].get<std::string>();
    EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
    // The message is a prefix followed by the reason, for example "audio start: " and "device
    // busy". Only the missing key has an empty reason, because its message says everything.
    EXPECT_TRUE(message.ends_with(reason)) << message;
    EXPECT_EQ(reason.empty(), c.code == "no_api_key") << reason;
    const auto debug = debug_texts();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "PTT ERROR: " + message), debug.end());
    EXPECT_TRUE(app().events_named("ptt-result").empty());
    EXPECT_TRUE(app().events_named("ptt-timing").empty());
    EXPECT_EQ(audio.open_streams(), 0);
    EXPECT_EQ(temporary_mp3s(ctx.temp_folder), 0u);
  }
  // Holds for the cases together: none of them reached the server, pasted anything or replaced the
  // last text.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(target.pasted().empty());
  EXPECT_EQ(last.get(), "");
}

TEST_F(DictationTest, CaptureEndsAtFiveMinutesWhileTheKeyIsHeld) {
  reply({Reply::json(R"({"text":"long"})")});
  // Without a frame limit the feed goes on for ever. Batches of one second, delivered without
  // real-time pacing, bring the 300 seconds after 300 batches instead of five minutes.
  FakeFeed feed;  // endless
  feed.batch_frames = {kRate};
  feed.real_time = false;
  audio.set_inputs({FakeDevice{{"mic", "Mic"}, FakeSignal::tone(kRate, 1), platform::SampleFormat::f32, feed}});
  auto ctx = context();
  std::atomic<bool> stop{false};
  // Runs on the test's own thread: with stop left false, the length limit is the only way back.
  ptt_record_and_transcribe(ctx, stop, last);  // returns without any stop
  EXPECT_DOUBLE_EQ(timing()["audio_duration_sec"].get<double>(), 300.0);
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"long"});
}

TEST_F(DictationTest, WorkerReportsStatusesAndJoinsTheDictation) {
  // The limit of 0 frames means that no batch comes, so the dictation has nothing to send and ends
  // without a result or an error.
  set_audio_seconds(0, kRate, 0);  // released before the first batch
  auto [tx, rx] = channel<hotkeys::PttEvent>();
  auto ctx = context();
  std::thread worker([&, rx = std::move(rx)]() mutable { ptt_worker(ctx, std::move(rx), last); });
  tx.send(hotkeys::PttEvent::Start);
  tx.send(hotkeys::PttEvent::Stop);
  tx.send(hotkeys::PttEvent::Stop);  // without a dictation running
  { auto drop = std::move(tx); }
  worker.join();
  std::vector<std::string> seen;
  for (const auto& e : app().events()) seen.push_back(e.name + ":" + e.payload.dump());
  // Start gives "recording", and each Stop gives "processing" and "idle", even the one with no
  // dictation running, so the page cannot stay in a busy state. The texts carry quotes because
  // dump() writes them as JSON.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ptt-status:\"recording\"", "ptt-status:\"processing\"", "ptt-status:\"idle\"",
                                      "ptt-status:\"processing\"", "ptt-status:\"idle\""}));
  // One cue for each of the three key events.
  EXPECT_EQ(cues.played().size(), 3u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DictationTest, TheWarmUpIsAskedForOnTheWorkerSoItEndsWithIt) {
  // The warm-up hands its work to the application's background pool, which is freed once the
  // worker has ended: no call may come from another thread, later.
  set_audio_seconds(0, kRate, 0);
  auto [tx, rx] = channel<hotkeys::PttEvent>();
  auto ctx = context();
  auto pool = std::make_unique<TaskPool>(1);
  std::mutex mutex;
  std::vector<std::thread::id> callers;
  // Set before the worker thread starts, so the worker sees it from its first event on.
  ctx.start_warmup = [&] {
    {
      std::lock_guard lock(mutex);
      callers.push_back(std::this_thread::get_id());
    }
    pool->spawn([] {});
  };
  std::thread worker([&, rx = std::move(rx)]() mutable { ptt_worker(ctx, std::move(rx), last); });
  // Taken before the join, because a joined thread no longer has an id.
  const auto worker_id = worker.get_id();
  // The last Start has no Stop: closing the channel has to end that dictation too, or the join
  // below would not return.
  for (const auto event : {hotkeys::PttEvent::Start, hotkeys::PttEvent::Stop, hotkeys::PttEvent::Start}) tx.send(event);
  { auto drop = std::move(tx); }
  worker.join();
  // The pool goes after the join, as in the application. A warm-up call made later from a stray
  // thread would reach a pool that is gone.
  pool.reset();
  std::lock_guard lock(mutex);
  // Two Starts, two calls, both on the worker's thread.
  EXPECT_EQ(callers, (std::vector<std::thread::id>{worker_id, worker_id}));
}

TEST_F(DictationTest, WorkerStartToIdleAroundAWholeDictation) {
  reply({Reply::json(R"({"text":"spoken"})")});
  auto [tx, rx] = channel<hotkeys::PttEvent>();
  auto ctx = context();
  std::thread worker([&, rx = std::move(rx)]() mutable { ptt_worker(ctx, std::move(rx), last); });
  tx.send(hotkeys::PttEvent::Start);
  ASSERT_TRUE(app().wait_for_event("mic-level", 10, 5s));
  tx.send(hotkeys::PttEvent::Stop);
  // The third status is "idle". Waiting for it keeps the closing of the channel from being what
  // ends the dictation.
  ASSERT_TRUE(app().wait_for_event("ptt-status", 3, 5s));
  { auto drop = std::move(tx); }
  worker.join();
  std::vector<std::string> order;
  // Level and debug events are left out, since the order of the status, result and timing events
  // is what matters here.
  for (const auto& e : app().events())
    if (e.name != "mic-level" && e.name != "debug") order.push_back(e.name);
  // Result and timing arrive between "processing" and "idle", so a page that sees "idle" has
  // already had both.
  EXPECT_EQ(order, (std::vector<std::string>{"ptt-status", "ptt-status", "ptt-result", "ptt-timing", "ptt-status"}));
  EXPECT_EQ(app().events_named("ptt-status").back().payload, "idle");
}

TEST_F(DictationTest, OneDictationAtATimeEvenWhenAKeyReleaseIsLost) {
  // With the release between the two presses lost, the second Start ends the first dictation
  // as its Stop would have: it is transcribed and pasted before the second one records.
  struct Case {
    const char* name;
    std::vector<hotkeys::PttEvent> presses;
  };
  using enum hotkeys::PttEvent;
  const Case cases[] = {
      {"release lost", {Start, Start, Stop}},
      {"release seen", {Start, Stop, Start, Stop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_events();
    const auto pasted_before = target.pasted().size();
    // The replies are given in the order of the requests, so the pasted texts tell which dictation
    // was transcribed first.
    reply({Reply::json(R"({"text":"first"})"), Reply::json(R"({"text":"second"})")});
    auto [tx, rx] = channel<hotkeys::PttEvent>();
    auto ctx = context();
    std::thread worker([&, rx = std::move(rx)]() mutable { ptt_worker(ctx, std::move(rx), last); });
    std::size_t starts = 0;
    for (const auto press : c.presses) {
      tx.send(press);
      // Each dictation hears its whole second before the next key event.
      if (press == Start) {
        // The events of both dictations add up on one handle: the first Start waits for 10, the
        // second for 20.
        ASSERT_TRUE(app().wait_for_event("mic-level", 10 * ++starts, 5s));
      }
    }
    // The second result has to be there before the sender is dropped, so that the key events alone
    // are tested.
    ASSERT_TRUE(app().wait_for_event("ptt-result", 2, 5s));
    { auto drop = std::move(tx); }
    worker.join();
    const auto pasted = target.pasted();
    EXPECT_EQ(std::vector<std::string>(pasted.begin() + static_cast<std::ptrdiff_t>(pasted_before), pasted.end()),
              (std::vector<std::string>{"first", "second"}));
    // Ten batches for each dictation: neither lost a part of its second nor recorded alongside the
    // other.
    EXPECT_EQ(app().events_named("mic-level").size(), 20u);
    std::vector<std::string> order;
    for (const auto& e : app().events()) {
      if (e.name == "ptt-status") order.push_back(e.payload.get<std::string>());
      if (e.name == "ptt-result") order.push_back("result:" + e.payload.get<std::string>());
    }
    // The same order is expected of both cases: "result:first" and "idle" come before the second
    // "recording", whether a Stop or the second Start ended the first dictation.
    EXPECT_EQ(order, (std::vector<std::string>{"recording", "processing", "result:first", "idle", "recording",
                                               "processing", "result:second", "idle"}));
  }
}

TEST_F(DictationTest, OversizedTimingLogIsCutAtALineBoundaryBeforeAppending) {
  const auto folder = root() / "timing";
  std::filesystem::create_directories(folder);
  std::string big;
  // Each line takes 53 bytes, so the loop stops after 5661 lines, at 300033 bytes.
  for (int i = 0; big.size() < 300000; ++i) big += fmt::format("line {:06d} {}\n", i, std::string(40, 'x'));
  { std::ofstream(folder / "ptt-timing.log", std::ios::binary) << big; }
  append_timing_line(folder, "[PTT TIMING] new", std::chrono::system_clock::now());
  const auto kept = read_file(folder / "ptt-timing.log");
  // The search starts before the final newline, so it finds the one that ends the line before. The
  // result is where the appended line begins, and so also the number of old bytes that were kept.
  const auto new_line = kept.rfind('\n', kept.size() - 2) + 1;
  // 131072 bytes hold at most 2473 whole lines of 53 bytes (131069); a cut at the byte limit
  // itself would leave part of a line at the front.
  EXPECT_LE(new_line, 131072u);
  EXPECT_EQ(kept.rfind("line ", 0), 0u) << "starts with a whole line";
  EXPECT_NE(kept.find("[PTT TIMING] new\n", new_line), std::string::npos);
  // What was kept is exactly the end of the old log: the oldest lines are dropped and the newest
  // stay unchanged.
  EXPECT_EQ(big.substr(big.size() - new_line), kept.substr(0, new_line));

  append_timing_line(folder, "second", std::chrono::system_clock::now());
  EXPECT_GT(read_file(folder / "ptt-timing.log").size(), kept.size()) << "small logs only grow";
}

// A shutdown while a dictation's request fails over and over: no back-off sleep is waited out
// and no attempt starts after it; the last failure is the outcome.
TEST(TranscribeWithRetry, AStopEndsTheRetriesWhereverItComes) {
  struct Case {
    const char* when;
    int stop_in_attempt;  // 0: before the first
    std::uint32_t attempts_made;
    std::vector<std::chrono::nanoseconds> backoffs;  // waited out before the stop
  };
  // A stop requested beforehand still allows one attempt, so there is a failure to return as the
  // outcome. With a stop in the second attempt, the 800 ms before it were already waited out, and
  // the 1600 ms that would come next are not.
  const Case cases[] = {
      {"before the first attempt", 0, 1, {}}, {"during the first", 1, 1, {}}, {"during the second", 2, 2, {800ms}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    testing::FakeClock clock;
    platform::fake::FakeAppHandle app;
    std::stop_source shutdown;
    if (c.stop_in_attempt == 0) shutdown.request_stop();
    int calls = 0;
    const auto outcome = transcribe_with_retry(
        [&]() -> std::expected<std::string, transcription::TranscribeError> {
          // calls is at least 1 here, so the value 0 does not match and leaves the stop requested
          // before the loop as the only one.
          if (++calls == c.stop_in_attempt) shutdown.request_stop();
          // A network failure is one that is tried again, so without the stop all four attempts
          // would be made.
          return std::unexpected(
              transcription::TranscribeError::with_message(transcription::TranscribeErrorKind::network, "cancelled"));
        },
        4, clock, app, shutdown.get_token());
    EXPECT_EQ(outcome.attempts_made, c.attempts_made);
    EXPECT_EQ(calls, static_cast<int>(c.attempts_made));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, transcription::TranscribeErrorKind::network);
    EXPECT_EQ(clock.sleeps(), c.backoffs);
  }
}

TEST(MicLevel, RootMeanSquareScaledAndCapped) {
  EXPECT_EQ(mic_level({}), 0.0);
  // The root mean square of ±0.005 is 0.005 and the expected level 0.4, a factor of 80. At ±0.5
  // that would give 40, which is capped at 1. No samples give 0 rather than a division by zero.
  EXPECT_NEAR(mic_level({0.005f, -0.005f}), 0.4, 1e-6);
  EXPECT_EQ(mic_level({0.5f, -0.5f}), 1.0);
}

}  // namespace
}  // namespace parlix::dictation
