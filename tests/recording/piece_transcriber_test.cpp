// The pieces a run kept because their text was still owed when it ended, finished at the next
// start against a fake speech service: a run killed during its background fill, every state a
// kill can leave them in, the session renamed or deleted meanwhile, a vendor that keeps
// failing, and a stop in the middle.
#include "recording/piece_transcriber.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/fake/fake_app_handle.h"
#include "recording/meeting_recording.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace parlix::recording {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::Reply;

constexpr std::string_view kSessionId = "2026-03-14_09-00-00_Gesprek";
constexpr std::string_view kFailedPiece = "[this segment could not be transcribed]";
constexpr std::string_view kOwedPiece = "[this segment is still being transcribed]";
constexpr std::string_view kHead = "---\nduration: 150\n---\n# Conversation 2026-03-14 09:00\n\n**[00:30]** first\n\n";

class KeptPiecesTest : public testing::TempHome {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttpServer(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    fs::create_directories(folder());
    server_->on("POST", "/audio/transcriptions", Reply::json(R"({"text":"hello there"})"));
  }

  fs::path folder() const { return root() / "sessions"; }
  fs::path kept() const { return owed_pieces_folder(folder()) / kSessionId; }
  fs::path write_transcript(std::string_view id, std::string_view body) const {
    return write_file(fs::path("sessions") / (std::string(id) + ".md"), std::string(kHead) + std::string(body));
  }
  void keep(std::string_view name) const {
    write_file(fs::path("sessions") / ".owed-pieces" / kSessionId / name, "mp3 bytes");
    write_file(fs::path("sessions") / ".owed-pieces" / kSessionId / "owed.json", R"({"language":"en"})");
  }
  std::size_t requests() const { return server_->requests_to("/audio/transcriptions").size(); }

  void finish(std::stop_token stop = {}) {
    finish_kept_pieces({.storage_folder = folder(),
                        .endpoint = {.api_key = "k", .base_url = server_->base_url(), .model = "whisper"},
                        .dictionary = {},
                        .language = "de",
                        .app = app_,
                        .clock = &clock_,
                        .piece_timeout = std::chrono::seconds(60)},
                       find_kept_sessions(folder()), stop);
  }

  static std::string line(std::string_view label, std::string_view text) {
    return fmt::format("**[{}]** {}\n\n", label, text);
  }

  inline static FakeHttpServer* server_ = nullptr;
  std::shared_ptr<platform::fake::FakeAppHandle> app_ = std::make_shared<platform::fake::FakeAppHandle>();
  testing::FakeClock clock_;
};

// The child's side: a 65 s recording stopped while the vendor holds every piece; once its
// session is finished it waits in the background fill, where the parent kills it.
TEST(KeptPiecesChild, StopsWhileTheVendorHangsAndWaitsUntilKilled) {
  const char* dir = std::getenv("PARLIX_KEPT_CHILD");
  if (!dir) GTEST_SKIP() << "started by ARunKilledDuringItsBackgroundFillLosesNoText";
  const fs::path sessions = fs::path(dir) / "sessions";
  auto never = std::make_shared<testing::ReplyGate>();
  Reply held = Reply::json(R"({"text":"late"})");
  held.gate = never;
  FakeHttpServer server;
  server.on("POST", "/audio/transcriptions", held);
  auto app = std::make_shared<platform::fake::FakeAppHandle>();
  testing::FakeClock clock;
  RecordingJob job;
  job.audio_path = sessions / (std::string(kSessionId) + ".mp3");
  job.transcript_path = sessions / (std::string(kSessionId) + ".md");
  job.session_id = kSessionId;
  job.language = "en";
  job.transcription = {.api_key = "k", .base_url = server.base_url(), .model = "whisper"};
  job.app = app;
  job.stop_flag = std::make_shared<std::atomic<bool>>(false);
  job.pause_flag = std::make_shared<std::atomic<bool>>(false);
  job.cap_continue_flag = std::make_shared<std::atomic<bool>>(false);
  job.clock = &clock;
  job.chunk_folder = fs::path(dir) / "chunks";
  job.finish_wait = std::chrono::milliseconds(0);
  std::thread recording([&] {
    auto [tx, rx] = channel<Batch>();
    for (int i = 0; i < 65; ++i) tx.send(Batch(16000, 0.1f));
    { auto drop = std::move(tx); }
    run_recording(job, rx, 16000, 1);
  });
  ASSERT_TRUE(app->wait_for_event("session-complete", 1, std::chrono::seconds(60)));
  std::puts("KEPT-CHILD-READY");
  std::fflush(stdout);
  recording.join();
}

TEST_F(KeptPiecesTest, ARunKilledDuringItsBackgroundFillLosesNoText) {
  ::setenv("PARLIX_KEPT_CHILD", root().c_str(), 1);
  testing::ChildProcess child(fs::read_symlink("/proc/self/exe").string(),
                              {"--gtest_filter=KeptPiecesChild.StopsWhileTheVendorHangsAndWaitsUntilKilled"});
  ::unsetenv("PARLIX_KEPT_CHILD");
  ASSERT_TRUE(child.read_line_starting("KEPT-CHILD-READY")) << "the child's session was never finished";
  child.send_signal(SIGKILL);
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(20)), 128 + SIGKILL);

  const fs::path transcript = folder() / (std::string(kSessionId) + ".md");
  const std::string at_kill = read_file(transcript);
  ASSERT_TRUE(at_kill.starts_with("---\nduration: 65\n")) << at_kill;
  finish();
  std::string expected = at_kill;
  for (const char* label : {"00:30", "01:00", "01:05"}) {
    const std::string marked = line(label, kOwedPiece);
    ASSERT_NE(expected.find(marked), std::string::npos) << label << at_kill;
    expected.replace(expected.find(marked), marked.size(), line(label, "hello there"));
  }
  EXPECT_EQ(read_file(transcript), expected);
  EXPECT_FALSE(fs::exists(owed_pieces_folder(folder())));
}

// What a kill leaves, piece by piece: a kept piece whose marker waits; one whose text was
// written just before the kill took its file's removal ("landing", marker gone: no second
// line); one killed as it was about to be written (landing, marker still there, in the form
// an older run wrote it); one kept before its marker could be written (its text goes at the
// end); a half-made copy.
TEST_F(KeptPiecesTest, EveryStateAKillLeavesEndsWithOneTextPerPieceAndNoKeptAudio) {
  const auto transcript = write_transcript(
      kSessionId, line("01:00", kOwedPiece) + line("01:30", "landed before") + line("02:00", kFailedPiece));
  for (const char* name :
       {"0002_01-00.mp3", "0003_01-30.landing.mp3", "0004_02-00.landing.mp3", "0005_02-30.mp3", "0006_03-00.mp3.tmp"})
    keep(name);
  finish();
  EXPECT_EQ(read_file(transcript), std::string(kHead) + line("01:00", "hello there") + line("01:30", "landed before") +
                                       line("02:00", "hello there") + line("02:30", "hello there"));
  EXPECT_FALSE(fs::exists(owed_pieces_folder(folder())));
  EXPECT_TRUE(app_->events_named("transcription").empty()) << "no live text for a finished session";
}

TEST_F(KeptPiecesTest, TheSessionAsItIsNamedNow) {
  enum class Session { renamed, deleted, vendor_busy, key_refused, piece_refused };
  struct Case {
    const char* name;
    Session session;
    std::size_t requests;
    std::vector<std::string> files;  // in the storage folder afterwards
    std::string body;                // of the one transcript left
    bool kept_for_later;             // the piece's audio waits for another try
  };
  const std::string renamed = "2026-03-14_09-00-00_Budget";
  const std::string id(kSessionId);
  const Case cases[] = {
      {"renamed", Session::renamed, 1, {renamed + ".md"}, line("01:00", "hello there"), false},
      {"deleted", Session::deleted, 0, {}, "", false},
      // Failures that may pass leave the piece owed, as it says, for the next try.
      {"vendor busy every try", Session::vendor_busy, kPieceAttempts, {id + ".md"}, line("01:00", kOwedPiece), true},
      {"key refused", Session::key_refused, 1, {id + ".md"}, line("01:00", kOwedPiece), true},
      // One that cannot pass says the piece could not be transcribed.
      {"piece refused", Session::piece_refused, 1, {id + ".md"}, line("01:00", kFailedPiece), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    // An import of the same second is never taken for this session.
    write_file("sessions/2026-03-14_09-00-00_Upload.md", std::string(kHead));
    if (c.session != Session::deleted)
      write_transcript(c.session == Session::renamed ? renamed : std::string(kSessionId), line("01:00", kOwedPiece));
    if (c.session == Session::vendor_busy) server_->on("POST", "/audio/transcriptions", Reply::json("{}", 503));
    if (c.session == Session::key_refused) server_->on("POST", "/audio/transcriptions", Reply::json("{}", 401));
    if (c.session == Session::piece_refused) server_->on("POST", "/audio/transcriptions", Reply::json("{}", 400));
    keep("0002_01-00.mp3");
    const auto before = requests();
    finish();
    EXPECT_EQ(requests() - before, c.requests);
    EXPECT_EQ(fs::exists(kept() / "0002_01-00.mp3"), c.kept_for_later);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename() != "2026-03-14_09-00-00_Upload.md" && e.path().filename() != ".owed-pieces")
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, c.files);
    if (!c.files.empty()) {
      EXPECT_EQ(read_file(folder() / c.files[0]), std::string(kHead) + c.body);
    }
    EXPECT_EQ(read_file(folder() / "2026-03-14_09-00-00_Upload.md"), std::string(kHead));
    server_->on("POST", "/audio/transcriptions", Reply::json(R"({"text":"hello there"})"));
  }
}

TEST_F(KeptPiecesTest, AStopInTheMiddleLeavesThePieceForTheNextStart) {
  const auto transcript = write_transcript(kSessionId, line("01:00", kOwedPiece));
  keep("0002_01-00.mp3");
  auto gate = std::make_shared<testing::ReplyGate>();
  Reply held = Reply::json(R"({"text":"hello there"})");
  held.gate = gate;
  server_->on("POST", "/audio/transcriptions", held);
  std::stop_source stop;
  const auto before = requests();
  std::thread start([&] { finish(stop.get_token()); });
  ASSERT_TRUE(testing::eventually([&] { return requests() == before + 1; }));
  stop.request_stop();
  start.join();
  gate->open();
  EXPECT_EQ(read_file(transcript), std::string(kHead) + line("01:00", kOwedPiece));
  EXPECT_TRUE(fs::exists(kept() / "0002_01-00.mp3"));
  // The next start finishes it.
  server_->on("POST", "/audio/transcriptions", Reply::json(R"({"text":"hello there"})"));
  finish();
  EXPECT_EQ(read_file(transcript), std::string(kHead) + line("01:00", "hello there"));
  EXPECT_FALSE(fs::exists(owed_pieces_folder(folder())));
}

}  // namespace
}  // namespace parlix::recording
