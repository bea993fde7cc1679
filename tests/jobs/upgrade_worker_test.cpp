/*
 * Runs the upgrade worker through whole jobs, with a scripted server in place of Google's
 * endpoints and a fake app that records events and notifications. A test places audio in the
 * store, queues a job, calls run_one and then compares what the server received, what the app was
 * told, what the queue still holds and which document was written. A successful job ends as a
 * document and leaves the queue, while a failed one stays there with its error code. Server
 * replies must be registered before run_one, since the worker sends its requests during that call.
 */
#include "jobs/upgrade_worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <thread>

#include "jobs/session_rename.h"
#include "library/session_files.h"
#include "media/wav.h"
#include "platform/fake/fake_app_handle.h"
#include "speech/chunked_upload.h"
#include "speech/gcs.h"
#include "speech/google_fixture.h"

namespace parlix::upgrades {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr const char* kStreamPath =
    "/v1/projects/my-project-1/locations/global/publishers/google/models/gemini-2.5-pro:streamGenerateContent";
constexpr const char* kUploadPath = "/upload/storage/v1/b/ondrel-audio-eu/o";

// Builds one server-sent event, which the blank line at its end closes. The text goes into the
// JSON unescaped, so it must not contain quotes, backslashes or raw line breaks.
std::string text_event(std::string_view text) {
  return fmt::format(R"(data: {{"candidates":[{{"content":{{"parts":[{{"text":"{}"}}]}}}}]}})", text) + "\n\n";
}
std::string usage_event(int p, int o, int t) {
  return fmt::format(
             R"(data: {{"usageMetadata":{{"promptTokenCount":{},"candidatesTokenCount":{},"totalTokenCount":{}}},"modelVersion":"gemini-2.5-pro-001"}})",
             p, o, t) +
         "\n\n";
}

class UpgradeWorkerTest : public testing::GoogleFixture {
 protected:
  void SetUp() override {
    GoogleFixture::SetUp();
    sign_in();
    dir = root() / "store";
    std::filesystem::create_directories(dir);
    queue = UpgradeQueue::create(dir, clock);
  }
  // Each call makes a new worker on the same app and queue. Its callbacks read the fixture's
  // fields when they run, so a test can change config_error, language or the hooks after making
  // the worker.
  UpgradeWorker worker() {
    ConfigBuilder build = [this](std::string_view model,
                                 std::string_view region) -> std::expected<vertex::VertexConfig, std::string> {
      // The hook runs before the error is looked at, so it fires even when the configuration then
      // fails.
      if (on_config) on_config();
      if (config_error) return std::unexpected(*config_error);
      return vertex::VertexConfig{"my-project-1", std::string(region), std::string(model), std::nullopt, std::nullopt};
    };
    return UpgradeWorker{app, queue, build,
                         [this] {
                           if (on_language) on_language();
                           return language;
                         },
                         seams()};
  }
  std::filesystem::path audio(std::string name, std::size_t bytes) {
    return write_file("store/" + name, std::string(bytes, 'x'));
  }
  // Returns the id of the queued job. The session must differ between jobs that are meant to
  // produce separate documents, since the document is named after the session.
  std::string add_job(const std::filesystem::path& source, std::uint32_t duration = 60,
                      std::string session = "2026-03-14_09-00-00_meeting") {
    clock.advance(1ms);  // ids come from the clock
    return queue->enqueue(Upgrade::new_queued(clock, std::move(session), source.string(), "gemini-2.5-pro", "global",
                                              duration, std::nullopt));
  }
  std::vector<std::string> tokens_of(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("upgrade-token")) {
      // The payload must open with the delta key; the check is on the dumped text because
      // comparing JSON values would not show the order.
      EXPECT_EQ(json::dump(e.payload).find(R"({"delta":)"), 0u);
      if (e.payload["id"] == id) out.push_back(e.payload["delta"]);
    }
    return out;
  }
  bool logged_prefix(std::string_view prefix) {
    for (const auto& l : log_lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // Leaves out the token events, whose number depends on how the text was split, so tests can
  // compare the order of the status events.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app.events()) {
      if (e.name != "upgrade-token") names.push_back(e.name);
    }
    return names;
  }

  platform::fake::FakeAppHandle app;
  std::filesystem::path dir;
  std::shared_ptr<UpgradeQueue> queue;
  std::optional<std::string> config_error;
  std::string language = "en";
  // Run inside the worker's steps: after the job started and before its audio is looked at,
  // and after the audio was looked at and before it is read.
  std::function<void()> on_config;
  std::function<void()> on_language;
};

// The user can rename a session while its upgrade runs, which moves its files. The worker must
// therefore follow the job's current session and path instead of values it took at the start; the
// four rounds rename at four different moments.
TEST_F(UpgradeWorkerTest, ARenameAtAnyStepKeepsTheJobWithItsSession) {
  const std::string old_id = "2026-03-14_09-00-00_meeting";
  const std::string new_id = "2026-03-14_09-00-00_Budget";
  const auto rename = [&] {
    const auto renamed = jobs::rename_session({nullptr, queue}, dir, old_id, "Budget", "manual");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->id, new_id);
  };
  enum class When { before_start, before_the_audio_is_found, before_it_is_read, while_streaming };
  for (const When when :
       {When::before_start, When::before_the_audio_is_found, When::before_it_is_read, When::while_streaming}) {
    SCOPED_TRACE(static_cast<int>(when));
    // The previous round left files under the new name, which would get in the way of this round's
    // rename.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
    write_file("store/" + old_id + ".md", "---\ntitle_source: auto\n---\nText\n");
    const auto id = add_job(audio(old_id + ".mp3", 10));
    // The server remembers requests from earlier rounds, so the check below compares with this
    // starting count.
    const auto streams = server.requests_to(kStreamPath).size();
    on_config = when == When::before_the_audio_is_found ? std::function<void()>(rename) : nullptr;
    on_language = when == When::before_it_is_read ? std::function<void()>(rename) : nullptr;
    // Registered anew in each round because the handler refers to this round's loop variable. The
    // rename happens after the request came in and before any text goes back.
    server.on("POST", kStreamPath, [&](const testing::RecordedRequest&) {
      if (when == When::while_streaming) rename();
      return Reply::stream({text_event("Tekst")});
    });
    if (when == When::before_start) rename();
    worker().run_one(id);

    // A job that succeeded has left the queue; if it is still there, its error is printed.
    EXPECT_FALSE(queue->get(id)) << queue->get(id)->error_message.value_or("");
    EXPECT_EQ(server.requests_to(kStreamPath).size(), streams + 1);
    EXPECT_EQ(session_files::read_upgrade_body(dir, new_id), "Tekst\n");
    // No file may remain under the old id, neither the audio nor a document written late.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_TRUE(entry.path().filename().string().starts_with(new_id)) << entry.path();
    }
    EXPECT_EQ(app.notifications().back().title, "Parlix — Upgrade klaar");
  }
}

TEST_F(UpgradeWorkerTest, InlineJobStreamsIntoTheDocumentAndIsRemoved) {
  server.on("POST", kStreamPath,
            Reply::stream({text_event("**Anna:** hallo"), text_event(" wereld é"), usage_event(5, 7, 12)}));
  // Exactly the limit is still sent inline; the staging test uses one byte more.
  const auto id = add_job(audio("a.mp3", kInlineLimitBytes));
  worker().run_one(id);

  EXPECT_EQ(tokens_of(id), (std::vector<std::string>{"**Anna:** hallo", " wereld é"}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"upgrade-updated", "upgrade-updated", "upgrade-finished"}));
  // Both payloads are snapshots: the second shows the complete job with its usage, although the
  // job is gone from the queue by the time the test looks.
  const auto events = app.events_named("upgrade-updated");
  EXPECT_EQ(events[0].payload["status"], "processing");
  EXPECT_EQ(events[1].payload["status"], "complete");
  EXPECT_EQ(events[1].payload["usage"]["total_tokens"], 12);
  EXPECT_EQ(events[1].payload["usage"]["model_version"], "gemini-2.5-pro-001");
  EXPECT_EQ(app.events_named("upgrade-finished")[0].payload, id);
  EXPECT_FALSE(queue->get(id));
  EXPECT_EQ(session_files::read_upgrade_body(dir, "2026-03-14_09-00-00_meeting"), "**Anna:** hallo wereld é\n");
  const auto doc = read_file(dir / "2026-03-14_09-00-00_meeting_upgrade.md");
  EXPECT_NE(doc.find("prompt_tokens: 5\noutput_tokens: 7\ntotal_tokens: 12\n"), std::string::npos) << doc;
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, "Parlix — Upgrade klaar");
  // Characters are counted, not bytes: "**Anna:** hallo" has 15 and " wereld é" has 9, together
  // 24. In UTF-8 the é takes two bytes, which would make 25.
  EXPECT_EQ(app.notifications()[0].body, "Premium transcriptie klaar (24 karakters)");
  // Inline: the audio is in the request, nothing went to storage.
  const auto sent = server.requests_to(kStreamPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("inlineData"), std::string::npos);
  EXPECT_TRUE(server.requests_to(kUploadPath).empty());
}

// The staged object has to be deleted after success and after failure alike, or audio would pile
// up in storage. Round 0 succeeds and round 1 gets a 503 from the model.
TEST_F(UpgradeWorkerTest, LargeFileIsStagedAndTheObjectRemovedWhateverTheOutcome) {
  const auto source = audio("big.m4a", kInlineLimitBytes + 1);
  server.on("POST", kUploadPath, Reply::json(R"({"name":"x"})"));
  std::vector<std::string> deleted;
  server.on_sequence("POST", kStreamPath, {Reply::stream({text_event("ok")}), Reply::text("busy", 503)});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto id = add_job(source, 0, fmt::format("2026-03-14_09-00-0{}_big", round));
    // Must follow add_job, which moves the clock and yields the id. The fake clock then stands
    // still, so the worker arrives at the same object name.
    const auto object = gcs::staged_object_name(clock.wall_now(), id, source);
    server.on("DELETE", "/storage/v1/b/ondrel-audio-eu/o/" + object, Reply::text("", 204));
    worker().run_one(id);
    EXPECT_EQ(object.find("upgrades/"), 0u);
    EXPECT_TRUE(object.ends_with(id + ".m4a")) << object;
    std::size_t deletes = 0;
    for (const auto& r : server.requests()) deletes += r.method == "DELETE";
    // Adds one deletion per round: 1 after the first and 2 after the second.
    EXPECT_EQ(deletes, std::size_t(round + 1));
    EXPECT_FALSE(logged_prefix("[upgrades] delete staged"));
    // The model is given a reference to the staged object.
    EXPECT_NE(server.requests_to(kStreamPath).back().body.find("gs://ondrel-audio-eu/" + object), std::string::npos);
  }
  const auto jobs = queue->list();
  ASSERT_EQ(jobs.size(), 1u);  // the first completed and left; the second failed
  EXPECT_EQ(jobs[0].error_code, "server_busy");
  EXPECT_EQ(app.notifications().back().title, "Parlix — Upgrade mislukt");
  EXPECT_EQ(app.notifications().back().body, "Reden: " + *jobs[0].error_message);
}

// A failure before streaming shows up as a changed job only: one update for processing and one for
// failed, with no finished event and no notification. The model is never called.
TEST_F(UpgradeWorkerTest, UploadFailureFailsTheJobWithoutFinishing) {
  server.on("POST", kUploadPath, Reply::text("denied", 403));
  const auto id = add_job(audio("big.mp3", kInlineLimitBytes + 1), 0);
  worker().run_one(id);
  auto job = queue->get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, UpgradeStatus::failed);
  EXPECT_EQ(job->error_code, "unauthorized");
  // The message names the step, then the error code, then the detail.
  EXPECT_TRUE(job->error_message->starts_with("GCS upload: unauthorized: ")) << *job->error_message;
  EXPECT_EQ(event_names(), (std::vector<std::string>{"upgrade-updated", "upgrade-updated"}));
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(server.requests_to(kStreamPath).empty());
}

// Three jobs fail before any audio is sent, each for another reason. The code is what tells them
// apart; the message carries the name of the step in front of the cause.
TEST_F(UpgradeWorkerTest, EarlyFailuresAreRecordedWithTheirCodes) {
  config_error = "Relay enabled but aig_token missing from secret service";
  const auto id = add_job(audio("a.mp3", 10));
  worker().run_one(id);
  auto job = queue->get(id);
  EXPECT_EQ(job->error_code, "config");
  EXPECT_EQ(job->error_message, "Build Vertex config: Relay enabled but aig_token missing from secret service");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"upgrade-updated", "upgrade-updated"}));

  // No Google Cloud project: a code of its own, which the page words in the user's language.
  config_error = std::string(kNoProjectMessage);
  const auto no_project = add_job(audio("b.mp3", 10), 10, "2026-03-14_09-00-02_y");
  worker().run_one(no_project);
  EXPECT_EQ(queue->get(no_project)->error_code, "vertex_project_missing");
  EXPECT_EQ(queue->get(no_project)->error_message, "Build Vertex config: " + std::string(kNoProjectMessage));

  // Lets the next job get past the configuration, so that the missing file is what stops it.
  config_error.reset();
  const auto gone = add_job(root() / "store/missing.mp3", 60, "2026-03-14_09-00-01_x");
  worker().run_one(gone);
  job = queue->get(gone);
  EXPECT_EQ(job->error_code, "other");
  EXPECT_EQ(job->error_message, "stat source audio: No such file or directory");
  EXPECT_TRUE(app.events_named("upgrade-finished").empty());
  EXPECT_TRUE(app.notifications().empty());

  worker().run_one("upg-unknown");  // vanished: nothing at all
  // Three failed jobs gave two updates each, which makes 6; the unknown id added none.
  EXPECT_EQ(app.events().size(), 6u);
}

// A transcript with HTML in it is refused as a whole. The text stays on the failed job so that it
// can be inspected, but no document is written.
TEST_F(UpgradeWorkerTest, HtmlInTheStreamedTextRejectsTheResult) {
  server.on("POST", kStreamPath, Reply::stream({text_event("een <em>woord</em>")}));
  const auto id = add_job(audio("a.mp3", 10));
  worker().run_one(id);
  auto job = queue->get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->error_code, "contaminated");
  EXPECT_EQ(job->transcript, "een <em>woord</em>");
  EXPECT_EQ(app.notifications().back().title, "Parlix — Upgrade afgekeurd");
  EXPECT_FALSE(std::filesystem::exists(dir / "2026-03-14_09-00-00_meeting_upgrade.md"));
  // Not every tag counts as a marker: an opening p and a pair of b tags pass, while a closing p
  // does not.
  EXPECT_FALSE(has_html_marker("<p>open **bold** <b>x</b>"));
  EXPECT_TRUE(has_html_marker("a</p>"));
}

// The connection breaks after the first chunk. The text received by then is kept on the job, and
// because streaming had begun, the finished event is sent although the job failed.
TEST_F(UpgradeWorkerTest, StreamFailureKeepsWhatArrived) {
  Reply cut = Reply::stream({text_event("eerste")});
  cut.cut_after_chunks = true;
  server.on("POST", kStreamPath, cut);
  const auto id = add_job(audio("a.mp3", 10));
  worker().run_one(id);
  auto job = queue->get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, UpgradeStatus::failed);
  EXPECT_EQ(job->transcript, "eerste");
  // Compares the start of the message with the code followed by a colon and a space, whichever
  // code the broken connection leads to.
  EXPECT_EQ(job->error_message->substr(0, job->error_code->size() + 2), *job->error_code + ": ");
  EXPECT_EQ(app.events_named("upgrade-finished").size(), 1u);
}

// Deleted with its session (or on its own) while it streams: what streamed was shown, but the
// end is neither written nor announced, as if the job had finished.
TEST_F(UpgradeWorkerTest, JobDeletedWhileStreamingWritesNothingAndAnnouncesNoEnd) {
  // Declared before the handler, which captures it by reference, and filled in by add_job before
  // the request can arrive.
  std::string id;
  server.on("POST", kStreamPath, [&](const testing::RecordedRequest&) {
    // Runs while run_one waits for the reply, so the job disappears in the middle of its own
    // stream.
    queue->remove(id);
    return Reply::stream({text_event("late")});
  });
  id = add_job(audio("a.mp3", 10));
  worker().run_one(id);
  EXPECT_EQ(tokens_of(id), std::vector<std::string>{"late"});
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(app.events_named("upgrade-finished").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "2026-03-14_09-00-00_meeting_upgrade.md"));
}

TEST_F(UpgradeWorkerTest, LongRecordingGoesBlockByBlockAndLeavesNoBlockFiles) {
  // 1000 s of noise at 8 kHz with a quiet second at 950 s: two blocks.
  constexpr std::uint32_t rate = 8000;
  // 8,000,000 samples, of which 7,600,000 up to 7,607,999 are silent.
  std::vector<std::int16_t> pcm(std::size_t{1000} * rate);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // A simple generator with a fixed seed gives the same noise on each run; the unsigned
    // multiplication wraps by definition. Taking the remainder by 8000 and subtracting 4000 keeps
    // samples between -4000 and 3999.
    seed = seed * 1664525u + 1013904223u;
    pcm[i] = (i >= 950 * rate && i < 951 * rate) ? 0 : static_cast<std::int16_t>((seed >> 16) % 8000) - 4000;
  }
  const auto source = dir / "long.wav";
  ASSERT_TRUE(wav::write_pcm16(source, rate, 1, pcm));
  server.on_sequence("POST", kStreamPath,
                     {Reply::stream({text_event("A"), usage_event(1, 2, 3)}),
                      Reply::stream({text_event("B"), usage_event(10, 20, 30)})});
  const auto id = add_job(source, 961);
  worker().run_one(id);

  // The blank line between blocks is sent as a token of its own, so the text shown while streaming
  // matches the document.
  EXPECT_EQ(tokens_of(id), (std::vector<std::string>{"A", "\n\n", "B"}));
  EXPECT_EQ(session_files::read_upgrade_body(dir, "2026-03-14_09-00-00_meeting"), "A\n\nB\n");
  const auto done = app.events_named("upgrade-updated").back().payload;
  // Usage is summed over the blocks: 3 + 30 = 33.
  EXPECT_EQ(done["usage"]["total_tokens"], 33);
  EXPECT_EQ(server.requests_to(kStreamPath).size(), 2u);
  EXPECT_TRUE(server.requests_to(kUploadPath).empty());
  // Looks one index past the two blocks, so an extra block file would be noticed as well.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(*chunked_upload::block_temp_path(id, i)));
  }
  EXPECT_TRUE(logged("[upgrades] chunked upgrade: 2 block(s)"));

  // A failing second block fails the job with its error and leaves no block behind.
  server.on_sequence("POST", kStreamPath, {Reply::stream({text_event("A")}), Reply::text("no", 400)});
  const auto failing = add_job(source, 961, "2026-03-14_09-00-01_again");
  worker().run_one(failing);
  auto job = queue->get(failing);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->error_code, "bad_request");
  // The separator is added before the second block's reply is known, so it stays at the end of the
  // kept text when that block fails.
  EXPECT_EQ(job->transcript, "A\n\n");
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(*chunked_upload::block_temp_path(failing, i)));
  }
}

// An upgrade the shutdown cuts off is not failed and not announced: it is queued again.
TEST_F(UpgradeWorkerTest, AJobCutOffByTheShutdownIsQueuedAgainUnannounced) {
  // The reply is held back far longer than the test runs, so nothing but the stop request can end
  // the job.
  Reply silent = Reply::stream({text_event("late")});
  silent.delay = 10min;
  server.on("POST", kStreamPath, silent);
  const auto id = add_job(audio("a.mp3", 1000));
  std::stop_source shutdown;
  auto cut = worker();
  // The token is set on this worker before run_one starts; the other tests here run without one.
  cut.stop = shutdown.get_token();
  const auto before = server.requests().size();
  std::thread stopper([&] {
    // Waits until a new request has reached the server, so the stop hits a job in flight and not
    // one that has yet to begin.
    EXPECT_TRUE(server.wait_for_requests(before + 1, 20s));
    shutdown.request_stop();
  });
  cut.run_one(id);
  // Joined before the first ASSERT: that one can return early, and destroying a thread that is
  // still joinable terminates the process.
  stopper.join();
  const auto job = queue->get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, UpgradeStatus::queued);
  EXPECT_FALSE(job->error_message);
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(app.events_named("upgrade-finished").empty());
  // The job is available again, so a worker that asks for the next job will get it.
  EXPECT_EQ(queue->next_queued(), id);
}

// The language must be exactly "nl" to get the Dutch prompt; "pt" and even "nl-NL" get the English
// one. Extra context is trimmed and put last, and blank context gives the same prompt as none.
TEST_F(UpgradeWorkerTest, PromptByLanguageWithTrimmedExtraContext) {
  const auto nl = build_upgrade_prompt("nl", std::string_view("  alleen namen \n"));
  EXPECT_TRUE(nl.starts_with("Transcribeer de audio zo getrouw mogelijk."));
  EXPECT_TRUE(nl.ends_with(".\n\nExtra context van de gebruiker:\nalleen namen")) << nl;
  EXPECT_EQ(build_upgrade_prompt("nl", std::string_view("  ")), build_upgrade_prompt("nl", std::nullopt));
  EXPECT_TRUE(build_upgrade_prompt("pt", std::string_view("x")).ends_with("HTML.\n\nExtra context from the user:\nx"));
  EXPECT_EQ(build_upgrade_prompt("nl-NL", std::nullopt), build_upgrade_prompt("en", std::nullopt));
}

// Uses the real worker thread. The later job is queued first, so finishing in the right order
// shows that queued_at decides and not the order of insertion.
TEST_F(UpgradeWorkerTest, WorkerRunsOldestFirstAndPicksUpNewJobs) {
  server.on("POST", kStreamPath, Reply::stream({text_event("t")}));
  const auto source = audio("a.mp3", 10);
  auto later = Upgrade::new_queued(clock, "2026-03-14_10-00-00_b", source.string(), "gemini-2.5-pro", "global", 1, {});
  testing::FakeClock earlier_clock;
  auto earlier =
      Upgrade::new_queued(earlier_clock, "2026-03-14_09-00-00_a", source.string(), "gemini-2.5-pro", "global", 1, {});
  later.queued_at = "2026-03-14T10:00:00.000Z";
  earlier.queued_at = "2026-03-14T09:00:00.000Z";
  // Set by hand because both clocks may show the same time, which would give the two jobs the same
  // id.
  earlier.id = "upg-early";
  queue->enqueue(later);
  queue->enqueue(earlier);
  // Both jobs are in the queue before the thread starts; otherwise it could take the later one
  // before the earlier one had been added.
  auto thread = spawn_worker(
      app, queue, worker().build_config, [] { return std::string("en"); }, seams());
  ASSERT_TRUE(app.wait_for_event("upgrade-finished", 2, 5s));
  const auto finished = app.events_named("upgrade-finished");
  EXPECT_EQ(finished[0].payload, "upg-early");
  EXPECT_EQ(finished[1].payload, later.id);
  // Gives the third job an id that differs from the one made at the clock's earlier time.
  clock.advance(1s);
  queue->enqueue(
      Upgrade::new_queued(clock, "2026-03-14_11-00-00_c", source.string(), "gemini-2.5-pro", "global", 1, {}));
  // The count includes the two earlier events. By now the queue has been emptied, so this also
  // shows that the worker keeps waiting and notices a job added afterwards.
  EXPECT_TRUE(app.wait_for_event("upgrade-finished", 3, 5s));
  // Asks the worker to stop while the fixture that its callbacks point to is still alive.
  thread.request_stop();
}

}  // namespace
}  // namespace parlix::upgrades
