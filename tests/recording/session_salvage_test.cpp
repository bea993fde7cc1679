#include "recording/session_salvage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/temp_dir.h"
#include "library/piece_lines.h"
#include "media/decode.h"
#include "platform/fake/fake_app_handle.h"
#include "recording/meeting_recording.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

extern char** environ;

namespace parlix::recording {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::Reply;

constexpr std::uint32_t kRate = 16000;
const std::string kSalvagedId = "2026-03-14_09-00-00_Gesprek";
const std::string kMarker = "[this segment could not be transcribed]";

// The child's side: a recording of 106 s, whose pieces go to a fake vendor, stuck after its
// third piece until it is killed. Runs only when the parent test starts it.
TEST(SalvageChild, RecordsUntilKilled) {
  const char* dir = std::getenv("PARLIX_SALVAGE_CHILD");
  if (!dir) GTEST_SKIP() << "started by KilledRecordingIsSalvagedAtTheNextStart";
  const fs::path root(dir);
  auto run_folder = PrivateTempDir::create(root / "temp");
  ASSERT_TRUE(run_folder.has_value());
  FakeHttpServer server;
  server.on("POST", "/audio/transcriptions", Reply::json(R"({"text":"hello there"})"));
  testing::FakeClock clock;
  RecordingJob job;
  job.audio_path = root / "sessions" / (kSalvagedId + ".mp3");
  job.transcript_path = root / "sessions" / (kSalvagedId + ".md");
  job.session_id = kSalvagedId;
  job.language = "en";
  job.transcription = {.api_key = "k", .base_url = server.base_url(), .model = "whisper"};
  job.app = std::make_shared<platform::fake::FakeAppHandle>();
  job.stop_flag = std::make_shared<std::atomic<bool>>(false);
  job.pause_flag = std::make_shared<std::atomic<bool>>(false);
  job.cap_continue_flag = std::make_shared<std::atomic<bool>>(false);
  job.clock = &clock;
  job.chunk_folder = run_folder->path() / "voice-recorder-chunks";
  auto [tx, rx] = channel<Batch>();
  for (int i = 0; i < 106; ++i) tx.send(Batch(kRate, 0.1f));
  std::thread ready([&] {
    testing::eventually(
        [&] { return files::read_text(job.transcript_path).value_or("").find("**[01:30]**") != std::string::npos; },
        std::chrono::seconds(60));
    std::ofstream(root / "ready") << "ready";
  });
  run_recording(job, rx, kRate, 1);  // never returns: the channel stays open until the kill
  ready.join();
}

class SalvageTest : public testing::TempHome {};

TEST_F(SalvageTest, KilledRecordingIsSalvagedAtTheNextStart) {
  fs::create_directories(root() / "sessions");
  fs::create_directories(root() / "temp");
  auto live = PrivateTempDir::create(root() / "temp");
  ASSERT_TRUE(live.has_value());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SalvageChild.RecordsUntilKilled";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("PARLIX_SALVAGE_CHILD=" + root().string());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const bool ready = testing::eventually([&] { return fs::exists(root() / "ready"); }, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The dead run's folder (with its piece in progress) goes; the live one stays.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(root() / "temp")) folders += e.is_directory();
  EXPECT_EQ(folders, 2u);
  EXPECT_EQ(remove_dead_run_folders(root() / "temp"), 1u);
  EXPECT_TRUE(fs::exists(live->path()));

  const fs::path sessions = root() / "sessions";
  const auto before = files::read_text(sessions / (kSalvagedId + ".md")).value_or("");
  ASSERT_FALSE(before.starts_with("---")) << before;
  const auto ids = find_unfinished_sessions(sessions);
  ASSERT_EQ(ids, std::vector<std::string>{kSalvagedId});
  const auto decoded = decode::decoded_duration_seconds(sessions / (kSalvagedId + ".mp3"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto seconds = static_cast<std::uint32_t>(std::lround(*decoded));
  EXPECT_GE(seconds, 90u);
  EXPECT_LE(seconds, 106u);

  testing::FakeClock clock;
  const auto salvaged = salvage_sessions(sessions, ids, "en", decoded_length(), clock);
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].duration_seconds, seconds);
  const auto after = files::read_text(sessions / (kSalvagedId + ".md")).value_or("");
  EXPECT_TRUE(after.starts_with(fmt::format("---\nduration: {}\ntitle_source: auto\n---\n", seconds))) << after;
  EXPECT_NE(after.find("**[01:30]** hello there\n"), std::string::npos) << after;
  if (seconds > 90) {
    EXPECT_NE(after.find(fmt::format("**[{}]** {}\n", piece_lines::label(seconds), kMarker)), std::string::npos)
        << after;
  }
  // A finished session is not salvaged twice.
  EXPECT_TRUE(find_unfinished_sessions(sessions).empty());
}

TEST_F(SalvageTest, OnlyUnfinishedRecordingsAreTouched) {
  const fs::path sessions = root() / "sessions";
  const std::string finished = "---\nduration: 60\ntitle_source: auto\n---\n# Conversation\n\n**[00:30]** a\n\n";
  write_file("sessions/a_b_finished.md", finished);
  write_file("sessions/a_b_finished.mp3", "x");
  write_file("sessions/a_b_no-audio.md", "# Conversation\n\n**[00:30]** a\n\n");
  write_file("sessions/a_b_upload.md", "# Conversation\n\n**[00:30]** a\n\n");
  write_file("sessions/a_b_upload.m4a", "x");
  write_file("sessions/a_b_dead.md", "# Conversation\n\n**[00:30]** a\n\n");
  write_file("sessions/a_b_dead.mp3", "not decodable");
  write_file("sessions/a_b_dead_summary.md", "summary");
  const auto ids = find_unfinished_sessions(sessions);
  ASSERT_EQ(ids, std::vector<std::string>{"a_b_dead"});
  testing::FakeClock clock;
  // Audio that cannot be decoded: the length comes from the transcript's last label, and no
  // tail is marked, as none is known.
  const auto salvaged = salvage_sessions(
      sessions, ids, "nl", [](const fs::path&) { return std::nullopt; }, clock);
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].duration_seconds, 60u);
  EXPECT_EQ(files::read_text(sessions / "a_b_dead.md").value_or(""),
            "---\nduration: 60\ntitle_source: auto\n---\n# Conversation\n\n**[00:30]** a\n\n");
  EXPECT_EQ(files::read_text(sessions / "a_b_finished.md").value_or(""), finished);
}

}  // namespace
}  // namespace parlix::recording
