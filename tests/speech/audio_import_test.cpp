/*
 * Runs audio imports end to end against a fake vendor server and checks what they leave behind:
 * the returned result, the copy and transcript in the sessions folder, the requests the server saw
 * and the events the app received. The fixture writes settings that point at the server, and run()
 * or run_with() hands those settings, the pool, the clock and the id claims to one import. Imports
 * within a test share that state, so requests, recorded sleeps and claims add up from one import
 * to the next. The fake clock decides the session ids, which is why loops advance it between
 * imports. Tests about ordering hold replies behind gates and wait for a visible effect before
 * they open the next one.
 */
#include "speech/audio_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <future>
#include <stop_token>

#include "base/time_format.h"
#include "library/settings_file.h"
#include "media/wav.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/memory_credential_store.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace parlix::audio_import {
namespace {
namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::Reply;
using namespace std::chrono_literals;

class ImportTest : public testing::TempHome {
 protected:
  // The base set-up comes first because config_dir() and root() come from it. That is also why
  // settings_ and http_ are filled here instead of where they are declared.
  void SetUp() override {
    TempHome::SetUp();
    store_ = std::make_shared<platform::fake::MemoryCredentialStore>();
    settings_.emplace(config_dir(), store_);
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / "sessions").string();
    // The custom vendor takes its address from the settings, so requests reach server_, and it
    // works with no key stored. Another vendor would stop at the key check, as the refusal test
    // shows.
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server_.base_url();
    s.language = "en";
    ASSERT_TRUE(settings_->save_settings(s).has_value());
    http_ = std::move(http::HttpClient::create().value());
    // 09:00:00 UTC on 14 March 2026. Ids and labels are written in local time, so the tests build
    // their expected text with timefmt::local instead of spelling out the hour.
    clock_.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9));
  }

  // Loads, edits and saves, so fields the edit does not touch keep their values and the next
  // import sees the change. A failed ASSERT in here leaves this helper, not the test that called
  // it.
  void change_settings(const std::function<void(settings::Settings&)>& edit) {
    auto s = settings_->load_settings().value();
    edit(s);
    ASSERT_TRUE(settings_->save_settings(s).has_value());
  }

  // Leaves the stop token, the number of passes and the block callback at their defaults. A null
  // client means the shared http_.
  std::expected<UploadResult, std::string> run(const fs::path& file, http::HttpClient* client = nullptr) {
    ImportContext ctx{app_, *settings_, client ? *client : *http_, pool_, clock_, session_ids_};
    return upload_audio_for_transcription(ctx, file.string());
  }
  // An import whose split makes `lanes` passes and calls `on_block_split` as each block's file is
  // finished, or one stopped by `stop`.
  std::expected<UploadResult, std::string> run_with(
      platform::fake::FakeAppHandle& app, const fs::path& file, std::size_t lanes,
      std::function<void(const chunked_upload::DecodedBlock&)> on_block_split, std::stop_token stop = {}) {
    ImportContext ctx{
        app, *settings_, *http_, pool_, clock_, session_ids_, std::move(stop), lanes, std::move(on_block_split)};
    return upload_audio_for_transcription(ctx, file.string());
  }
  // The requests at the vendor for the block whose file name ends so ("-0000.mp3").
  std::size_t block_requests(std::string_view suffix) const {
    // Counts over everything server_ has received so far, earlier loop rounds included, so callers
    // take a count beforehand and wait for it to grow.
    std::size_t n = 0;
    for (const auto& req : server_.requests_to("/audio/transcriptions"))
      for (const auto& part : req.multipart())
        if (part.name == "file" && part.file_name.ends_with(suffix)) ++n;
    return n;
  }
  static std::size_t blocks_done(const platform::fake::FakeAppHandle& app) {
    // The highest count reported, or 0 before the first progress event. Taking the maximum means
    // the answer does not depend on the order in which two blocks report.
    std::size_t done = 0;
    for (const auto& e : app.events_named("upload-progress"))
      done = std::max(done, e.payload["done"].get<std::size_t>());
    return done;
  }

  fs::path sessions() const { return root() / "sessions"; }

  // Writes WAV data whatever extension the name has, so a test can ask for an .mp3 name. It checks
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  fs::path make_wav(const std::string& name, std::uint32_t rate, std::uint16_t channels, double seconds) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * rate) * channels);
    // A repeatable pattern that is not silence: -10000, -2081, 5838, -6243 and so on, within
    // -10000 to 9999 and so within 16 bits. The product needs the width of size_t: 1000 s of 8 kHz
    // stereo is 16 million samples, and times 7919 that is far past 32 bits.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    const fs::path p = root() / name;
    EXPECT_TRUE(wav::write_pcm16(p, rate, channels, pcm).has_value());
    return p;
  }

  // Members are destroyed from the last to the first, so pool_ goes before the app, the client and
  // the settings its tasks may use, and the server goes after all of them.
  FakeHttpServer server_;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store_;
  std::optional<settings::SettingsFile> settings_;
  std::unique_ptr<http::HttpClient> http_;
  platform::fake::FakeAppHandle app_;
  TaskPool pool_;
  testing::FakeClock clock_;
  // Ids taken by imports that may not have a file yet. Imports have to share this one object, or
  // two of them in the same second could pick the same id.
  session_files::SessionIdClaims session_ids_;
};

TEST_F(ImportTest, ImportsStartedWithinOneSecondGetSessionsOfTheirOwn) {
  // One import has its id but not yet its copy (of another kind of file, so no copy would ever
  // clash): the next one in that second takes the next free second, and once the first is done
  // its session is still its own.
  server_.on("POST", "/audio/transcriptions", Reply::json(R"({"text": "second import"})"));
  // The claim makes no file, so looking in the folder would not show that this id is taken.
  auto first = session_ids_.claim(sessions(), clock_, "Upload");
  EXPECT_EQ(first.id(), timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));

  auto second = run(make_wav("b.wav", 16000, 1, 1.0));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->session_id,
            timefmt::local(clock_.wall_now() + std::chrono::seconds(1), "%Y-%m-%d_%H-%M-%S_Upload"));
  EXPECT_FALSE(fs::exists(sessions() / (first.id() + ".md")));

  // Given back, and with no file of it made, the id is free again.
  first.release();
  // Second 0 is free again and is taken although second 1 already has a session: the search starts
  // at the current second, not after the newest session. With files at both, the claim below lands
  // on second 2.
  auto third = run(make_wav("c.wav", 16000, 1, 1.0));
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->session_id, timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));
  // A finished import holds no claim: the folder alone keeps its id.
  EXPECT_EQ(session_ids_.claim(sessions(), clock_, "Upload").id(),
            timefmt::local(clock_.wall_now() + std::chrono::seconds(2), "%Y-%m-%d_%H-%M-%S_Upload"));
}

// A refusal has to come before anything is written or announced, so the end of the test looks for
// an empty or absent sessions folder and no events.
TEST_F(ImportTest, RefusesWhatItCannotImportWithoutMakingASession) {
  const fs::path txt = write_file("notes.txt", "hello");
  const fs::path bare = write_file("noext", "hello");
  const fs::path big = root() / "big.mp3";
  const fs::path just_over = root() / "over.mp3";
  // truncate() sets the length without writing the data, so the size check sees a huge file at
  // little cost.
  ASSERT_EQ(::truncate(write_file("big.mp3", "").c_str(), 301 * 1048576), 0);
  // The limit is 300 * 1048576 = 314572800 bytes and this is one byte more. The message rounds
  // down, hence a refusal that reads 300 MB against a maximum of 300 MB.
  ASSERT_EQ(::truncate(write_file("over.mp3", "").c_str(), 314572801), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {root() / "missing.mp3", fmt::format("File not found: {}", (root() / "missing.mp3").string())},
      {txt, "Unsupported audio format: .txt"},
      {bare, "Unsupported audio format: ."},
      {big, "File too large (301 MB). Maximum is 300 MB."},
      {just_over, "File too large (300 MB). Maximum is 300 MB."},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file.string());
    auto r = run(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message);
  }

  // The file is valid this time, so the missing key is the one reason left to refuse it.
  change_settings([](settings::Settings& s) { s.transcription_vendor = "groq"; });
  auto no_key = run(make_wav("memo.wav", 8000, 1, 1));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), "No transcription API key configured");
  EXPECT_FALSE(fs::exists(sessions()) && !fs::is_empty(sessions()));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ImportTest, SmallFileIsCopiedTranscribedInOneRequestAndWritten) {
  server_.on("POST", "/audio/transcriptions", Reply::json(R"({"text": "  Hello from the memo.  "})"));
  // The upper-case extension is deliberate: the copy is expected to end in .wav.
  const fs::path source = make_wav("Memo.WAV", 16000, 1, 2.0);
  // Read before the import, so the comparisons below show both that the copy is exact and that the
  // source was left as it was.
  const std::string source_bytes = read_file(source);

  auto r = run(source);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->session_id, timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));
  EXPECT_EQ(r->audio_file, r->session_id + ".wav");
  // The samples are 2 * 16000 * 2 = 64000 bytes, so an estimate from the size would give 3.
  EXPECT_EQ(r->duration_seconds, 2u);  // the decoded length, not size / 16384
  EXPECT_TRUE(r->transcribed);
  EXPECT_FALSE(r->error.has_value());
  // Compares the whole text, so member names, their order and the explicit null for no error are
  // all fixed. The doubled braces are fmt's escape for a single one.
  EXPECT_EQ(json::dump(to_json(*r)),
            fmt::format(R"({{"session_id":"{0}","audio_file":"{0}.wav","duration_seconds":2,"transcribed":true,)"
                        R"("error":null}})",
                        r->session_id));

  EXPECT_EQ(read_file(sessions() / r->audio_file), source_bytes);
  EXPECT_EQ(read_file(source), source_bytes);
  const std::string md = read_file(sessions() / (r->session_id + ".md"));
  EXPECT_TRUE(md.starts_with("---\n")) << md;
  EXPECT_NE(md.find("duration: 2\n"), std::string::npos) << md;
  // The spaces around the vendor's text are trimmed. The label is the time of day of the import,
  // unlike the offsets from the start of the audio that a file sent in blocks gets.
  EXPECT_NE(md.find("**[" + timefmt::local(clock_.wall_now(), "%H:%M:%S") + "]** Hello from the memo.\n"),
            std::string::npos)
      << md;

  const auto reqs = server_.requests_to("/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  const auto events = app_.events();
  // Start and completion and nothing between them: a file sent in one request reports no progress.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "upload-started");
  EXPECT_EQ(events[0].payload["id"], r->session_id);
  EXPECT_EQ(events[1].name, "session-complete");
  EXPECT_EQ(json::dump(events[1].payload),
            fmt::format(R"({{"duration_seconds":2,"id":"{}","source":"upload"}})", r->session_id));
  EXPECT_EQ(app_.activations(), std::vector<std::string>{"upload"});
}

TEST_F(ImportTest, OnlyTransientFailuresAreRetriedOnceAfterAPause) {
  struct Case {
    std::vector<Reply> replies;
    std::size_t requests;
    bool transcribed;
    std::size_t sleeps;
  };
  // A 401 is final: one request and no pause. A 503 gets one more try after a pause, and a second
  // 503 ends it, so no case reaches a third request. The import still returns a result when the
  // vendor fails, with the error inside it.
  const Case cases[] = {
      {{Reply::json(R"({"error":"bad key"})", 401)}, 1, false, 0},
      {{Reply::json("{}", 503), Reply::json(R"({"text":"second time lucky"})")}, 2, true, 1},
      {{Reply::json("{}", 503), Reply::json("{}", 503)}, 2, false, 1},
  };
  // A language other than the fixture's, so the placeholder found in the transcript shows that the
  // setting was followed.
  change_settings([](settings::Settings& s) { s.language = "es"; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    FakeHttpServer server;
    server.on_sequence("POST", "/audio/transcriptions", c.replies);
    change_settings([&](settings::Settings& s) { s.custom_transcription_url = server.base_url(); });
    // The clock keeps the pauses of earlier cases too, so this case is judged by the difference.
    const std::size_t sleeps_before = clock_.sleeps().size();
    // A client of its own, so no pooled connection keeps this case's server waiting at its end.
    auto client = http::HttpClient::create().value();
    auto r = run(make_wav(fmt::format("memo{}.mp3", n++), 8000, 1, 1), client.get());  // a WAV named .mp3 decodes
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(r->transcribed, c.transcribed);
    EXPECT_EQ(r->error.has_value(), !c.transcribed);
    ASSERT_EQ(clock_.sleeps().size() - sleeps_before, c.sleeps);
    if (c.sleeps) {
      EXPECT_EQ(clock_.sleeps().back(), std::chrono::milliseconds(1500));
    }
    const std::string md = read_file(sessions() / (r->session_id + ".md"));
    EXPECT_EQ(md.find(upload_failure_placeholder("es")) != std::string::npos, !c.transcribed) << md;
    // Moves on so the next case's session id comes from a second of its own.
    clock_.advance(std::chrono::seconds(5));
  }
}

TEST_F(ImportTest, LargeFileIsTranscribedInBlocksAndAFailedBlockGetsItsPlaceholder) {
  // Answers by the block's file name and not by order of arrival, since two blocks may be under
  // way at once.
  server_.on("POST", "/audio/transcriptions", [](const testing::RecordedRequest& req) {
    for (const auto& part : req.multipart()) {
      if (part.name != "file") continue;
      if (part.file_name.find("-0001.mp3") != std::string::npos) return Reply::json(R"({"error":"no"})", 400);
      return Reply::json(fmt::format(R"({{"text":"text of {}"}})", part.file_name));
    }
    return Reply::json("{}", 400);
  });
  // 1000 s of 8 kHz stereo is 32 MB: over the one-request limit, two blocks.
  const fs::path source = make_wav("long.wav", 8000, 2, 1000);
  auto r = run(source);
  ASSERT_TRUE(r.has_value()) << r.error();
  // One failed block does not fail the import: the result has no error, and the gap shows in the
  // transcript alone.
  EXPECT_TRUE(r->transcribed);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(r->duration_seconds, 1000u);

  const auto progress = app_.events_named("upload-progress");
  // One event at 0 of 2 before any block has ended, then one as each block ends. The failed block
  // counts as done too, or the progress would never reach 2.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload["done"], 0);
  std::vector<int> done;
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload["total"], 2);
    done.push_back(e.payload["done"].get<int>());
  }
  // The blocks may end in either order, so the counts are compared sorted.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(app_.events().back().name, "session-complete");

  const std::string md = read_file(sessions() / (r->session_id + ".md"));
  const std::size_t first = md.find("**[00:00]** text of parlix-upload-" + r->session_id + "-0000.mp3\n");
  // Searched from the end of the label on, so the test does not depend on the exact offset where
  // the second block starts.
  const std::size_t second = md.find("]** " + std::string(chunked_block_failed_placeholder("en")));
  EXPECT_NE(first, std::string::npos) << md;
  EXPECT_NE(second, std::string::npos) << md;
  EXPECT_LT(first, second);
  EXPECT_TRUE(md.starts_with("---\n")) << md;
}

// Each block goes to the vendor once the split has finished its file, not after the whole file
// is split; the texts stay in block order whichever block is answered first.
TEST_F(ImportTest, BlocksAreSentAsTheSplitGoesAndTheirTextsKeepBlockOrder) {
  // 1000 s of 8 kHz stereo is 32 MB: over the one-request limit, two blocks.
  const fs::path source = make_wav("long.wav", 8000, 2, 1000);
  for (const bool first_answered_first : {true, false}) {
    SCOPED_TRACE(first_answered_first ? "block 0 answered first" : "block 1 answered first");
    // The handler stays in server_ after this round of the loop, so it holds the gates through a
    // shared pointer captured by value.
    const auto gates = std::make_shared<std::array<std::shared_ptr<testing::ReplyGate>, 2>>();
    for (auto& g : *gates) g = std::make_shared<testing::ReplyGate>();
    server_.on("POST", "/audio/transcriptions", [gates](const testing::RecordedRequest& req) {
      for (const auto& part : req.multipart()) {
        if (part.name != "file") continue;
        // The last 8 characters of the name, such as 0000.mp3, leave out the session id, so the
        // expected text is the same in both rounds.
        Reply r =
            Reply::json(fmt::format(R"({{"text":"text of {}"}})", part.file_name.substr(part.file_name.size() - 8)));
        r.gate = (*gates)[part.file_name.ends_with("-0000.mp3") ? 0 : 1];
        return r;
      }
      return Reply::json("{}", 400);
    });
    // Asked when the last block's file is finished, before the split ends.
    std::promise<bool> first_sent_before_last_split;
    // The second round starts with the first round's requests already counted.
    const std::size_t sent_before[] = {block_requests("-0000.mp3"), block_requests("-0001.mp3")};
    platform::fake::FakeAppHandle app;
    // The import needs a thread of its own because it cannot end until this one opens the gates.
    auto import = std::async(std::launch::async, [&] {
      // With one pass, block 1 is the last to be finished. The callback holds the split there
      // until block 0's request is at the server. If blocks were sent after the split instead,
      // that request could not come, and the wait would give false after 60 s.
      return run_with(app, source, 1, [&](const chunked_upload::DecodedBlock& block) {
        if (block.index == 1)
          first_sent_before_last_split.set_value(
              testing::eventually([&] { return block_requests("-0000.mp3") > sent_before[0]; }, 60s));
      });
    });
    auto asked = first_sent_before_last_split.get_future();
    ASSERT_EQ(asked.wait_for(120s), std::future_status::ready) << "the last block's file was never finished";
    EXPECT_TRUE(asked.get()) << "block 0 was not sent before the last block's file was finished";
    ASSERT_TRUE(testing::eventually([&] { return block_requests("-0001.mp3") > sent_before[1]; }, 120s))
        << "block 1 never sent";
    // The second gate stays shut until the first block has been counted as done, so the order of
    // the answers is certain and not a matter of timing.
    const std::size_t first = first_answered_first ? 0 : 1;
    (*gates)[first]->open();
    EXPECT_TRUE(testing::eventually([&] { return blocks_done(app) == 1; }, 60s))
        << "the block answered first never ended";
    (*gates)[1 - first]->open();
    ASSERT_EQ(import.wait_for(120s), std::future_status::ready) << "the import did not end";
    auto r = import.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->transcribed);
    const std::string md = read_file(sessions() / (r->session_id + ".md"));
    const std::size_t text0 = md.find("**[00:00]** text of 0000.mp3\n");
    const std::size_t text1 = md.find("]** text of 0001.mp3\n");
    EXPECT_NE(text0, std::string::npos) << md;
    EXPECT_NE(text1, std::string::npos) << md;
    EXPECT_LT(text0, text1) << md;
    EXPECT_EQ(app.events_named("upload-progress").size(), 3u);
    clock_.advance(std::chrono::seconds(5));
  }
}

// A split that fails after its first block went to the vendor: the block's file is deleted, its
// text (whether it came before the failure or not) is not kept, and the import fails as a
// failed split always did.
TEST_F(ImportTest, ASplitThatFailsAfterItsFirstBlockWasSentDeletesItsBlocksAndFailsTheImport) {
  const fs::path source = make_wav("long.wav", 8000, 2, 1000);
  for (const bool answered_before_failure : {true, false}) {
    SCOPED_TRACE(answered_before_failure ? "block 0 answered before the failure" : "block 0 in flight at the failure");
    // An open gate lets the reply through at once. A shut one keeps block 0 in flight while the
    // split fails.
    const auto gate = std::make_shared<testing::ReplyGate>();
    if (answered_before_failure) gate->open();
    server_.on("POST", "/audio/transcriptions", [gate](const testing::RecordedRequest&) {
      Reply r = Reply::json(R"({"text":"text of a block"})");
      r.gate = gate;
      return r;
    });
    std::vector<fs::path> written;
    const std::size_t sent_before = block_requests("-0000.mp3");
    platform::fake::FakeAppHandle app;
    auto r = run_with(app, source, 1, [&](const chunked_upload::DecodedBlock& block) {
      written.push_back(block.path);
      // A folder where the next block's file goes makes its write fail.
      std::string next = block.path.string();
      ASSERT_TRUE(next.ends_with("-0000.mp3")) << next;
      // The suffix -0000.mp3 is 9 characters long, so this gives the path of block 1 in the same
      // folder.
      next.replace(next.size() - 9, 9, "-0001.mp3");
      written.push_back(next);
      fs::create_directory(next);
      // Holds the split until block 0 is in the state this round is about. In the first round that
      // includes its file being gone: a block's file is deleted once its text is in, not at the
      // end of the import.
      if (answered_before_failure) {
        EXPECT_TRUE(testing::eventually([&] { return blocks_done(app) == 1 && !fs::exists(block.path); }, 60s))
            << "block 0 was not transcribed";
      } else {
        EXPECT_TRUE(testing::eventually([&] { return block_requests("-0000.mp3") > sent_before; }, 60s))
            << "block 0 never sent";
      }
    });
    // With the reply still held, the import has already returned, so a failed split does not wait
    // for the answer to a block in flight. Opening the gate now lets the server finish that reply.
    gate->open();
    // The copy was made before the split, so the session stays and the failure is reported inside
    // the result.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->transcribed);
    ASSERT_TRUE(r->error.has_value());
    EXPECT_TRUE(r->error->starts_with("mp3 encoder")) << *r->error;
    ASSERT_EQ(written.size(), 2u);
    // The second path is the folder put in the way of block 1. It has to be gone too, so the
    // clean-up also covers the block whose write failed.
    for (const auto& p : written) EXPECT_FALSE(fs::exists(p)) << p;
    const std::string md = read_file(sessions() / (r->session_id + ".md"));
    EXPECT_NE(md.find(upload_failure_placeholder("en")), std::string::npos) << md;
    EXPECT_EQ(md.find("text of"), std::string::npos) << md;
    EXPECT_EQ(app.events_named("session-complete").size(), 1u);
    clock_.advance(std::chrono::seconds(5));
  }
}

// The shutdown during an import stops its copy: no session is begun.
TEST_F(ImportTest, AStoppedImportMakesNoCopy) {
  std::stop_source shutdown;
  // Stopped before the import begins, so the copy meets the request at its start and the outcome
  // does not depend on timing.
  shutdown.request_stop();
  auto r = run_with(app_, make_wav("memo.wav", 16000, 1, 8.0), 1, {}, shutdown.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "copy: Operation canceled");
  // is_empty throws for a missing folder, so this also shows that the sessions folder was made
  // before the copy was given up.
  EXPECT_TRUE(fs::is_empty(sessions()));
  EXPECT_TRUE(app_.events().empty());
}

TEST(ImportLabels, Placeholders) {
  EXPECT_EQ(chunked_block_failed_placeholder("es"), "[este segmento no se pudo transcribir]");
  // A language without a text of its own gets the English one.
  EXPECT_EQ(upload_failure_placeholder("pt"), upload_failure_placeholder("en"));
}

TEST_F(ImportTest, AFullStorageFolderFailsTheImportWithTheSystemsWords) {
  const fs::path source = make_wav("memo.wav", 16000, 1, 8.0);  // 256 KB
  {
    SCOPED_TRACE("the copy does not fit");
    // 128 KB is less than the 256000 bytes of samples, so the copy runs out of room partway. The
    // braces end this disk's life before the next one is mounted on the same folder.
    testing::SmallDisk disk(sessions(), 128 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    auto r = run(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "copy: No space left on device");
    EXPECT_TRUE(fs::is_empty(sessions()));  // no partial copy is left
    EXPECT_TRUE(app_.events().empty());
  }
  {
    SCOPED_TRACE("the transcript does not fit");
    // 512 KB has room for the copy, so the import gets as far as the vendor.
    testing::SmallDisk disk(sessions(), 512 * 1024);
    // The disk fills while the vendor answers, after the copy was made.
    server_.on("POST", "/audio/transcriptions", [&](const testing::RecordedRequest&) {
      disk.fill();
      return Reply::json(R"({"text": "Hello from the memo."})");
    });
    auto r = run(source);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The vendor did answer, but a text that could not be written does not count as transcribed.
    // The audio copy is kept and the session is still announced as complete.
    EXPECT_FALSE(r->transcribed);
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(*r->error, "Transcript write error: No space left on device");
    EXPECT_TRUE(fs::exists(sessions() / r->audio_file));
    EXPECT_EQ(app_.events_named("session-complete").size(), 1u);
  }
}

}  // namespace
}  // namespace parlix::audio_import
