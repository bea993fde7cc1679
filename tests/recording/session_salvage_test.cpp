#include "recording/session_salvage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "library/kept_file.h"
#include "library/piece_lines.h"
#include "media/decode.h"
#include "platform/fake/fake_app_handle.h"
#include "recording/meeting_recording.h"
#include "recording/owed_pieces.h"
#include "recording/piece_transcriber.h"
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
const std::string kOwed = "[this segment is still being transcribed]";

std::string chat_answer(std::string_view content) {
  return json::dump(json::Json{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})}});
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

// The child's side: a recording whose pieces go to a fake vendor (answering, or never), killed
// by the parent while it records its first piece, or once it was told to stop (the parent then
// kills it at a random point of the stop and the finish). Runs only when the parent starts it.
TEST(SalvageChild, RecordsUntilKilled) {
  const char* dir = std::getenv("PARLIX_SALVAGE_CHILD");
  if (!dir) GTEST_SKIP() << "started by the salvage tests";
  const fs::path root(dir);
  const int seconds = std::stoi(env_or("PARLIX_SALVAGE_SECONDS", "106"));
  const bool answers = env_or("PARLIX_SALVAGE_VENDOR", "answer") == "answer";
  const bool stops = env_or("PARLIX_SALVAGE_STOP", "0") == "1";
  auto run_folder = PrivateTempDir::create(root / "temp");
  ASSERT_TRUE(run_folder.has_value());
  FakeHttpServer server;
  Reply text = Reply::json(R"({"text":"hello there"})");
  if (!answers) text.gate = std::make_shared<testing::ReplyGate>();  // never opened
  server.on("POST", "/audio/transcriptions", text);
  server.on("POST", "/chat/completions", Reply::json(chat_answer("Weekly planning")));
  testing::FakeClock clock;
  RecordingJob job;
  job.audio_path = root / "sessions" / (kSalvagedId + ".mp3");
  job.transcript_path = root / "sessions" / (kSalvagedId + ".md");
  job.session_id = kSalvagedId;
  job.language = "en";
  job.transcription = {.api_key = "k", .base_url = server.base_url(), .model = "whisper"};
  job.chat = {.api_key = "k", .base_url = server.base_url(), .model = "chat"};
  job.app = std::make_shared<platform::fake::FakeAppHandle>();
  job.stop_flag = std::make_shared<std::atomic<bool>>(false);
  job.pause_flag = std::make_shared<std::atomic<bool>>(false);
  job.cap_continue_flag = std::make_shared<std::atomic<bool>>(false);
  job.clock = &clock;
  job.chunk_folder = run_folder->path() / "voice-recorder-chunks";
  job.finish_wait = std::chrono::milliseconds(500);
  job.shutdown = std::stop_source().get_token();
  auto [tx, rx] = channel<Batch>();
  for (int i = 0; i < seconds; ++i) tx.send(Batch(kRate, 0.1f));
  std::thread ready([&] {
    if (stops) {
      job.stop_flag->store(true);
      // Ready once the stop's drain writes audio: a kill before the recording began leaves
      // nothing to keep, which is not what these runs are after.
      testing::eventually(
          [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(root / "sessions", ec))
              if (e.path().extension() == ".mp3" && fs::file_size(e.path(), ec) > 0) return true;
            return false;
          },
          std::chrono::seconds(60));
    } else {
      // The audio sent is in the file (128 kbit/s), but for what the encoder still holds.
      testing::eventually(
          [&] {
            std::error_code ec;
            const auto size = fs::file_size(job.audio_path, ec);
            return !ec && size >= static_cast<std::uintmax_t>(seconds - 1) * 16000;
          },
          std::chrono::seconds(60));
    }
    std::ofstream(root / "ready") << "ready";
  });
  run_recording(job, rx, kRate, 1);
  ready.join();
  // Kept alive until the kill, so no clean end of the process finishes anything.
  std::promise<void>().get_future().wait();
}

struct ChildRun {
  int seconds;
  std::string vendor;  // "answer" or "hang"
  bool stop;
  int kill_after_ms;  // after the child is ready
};

class SalvageTest : public testing::TempHome {
 protected:
  // Runs the child until it is killed as `run` says; false when it never got ready.
  bool run_child(const ChildRun& run) const {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=SalvageChild.RecordsUntilKilled";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("PARLIX_SALVAGE_CHILD=" + root().string());
    env_strings.push_back(fmt::format("PARLIX_SALVAGE_SECONDS={}", run.seconds));
    env_strings.push_back("PARLIX_SALVAGE_VENDOR=" + run.vendor);
    env_strings.push_back(fmt::format("PARLIX_SALVAGE_STOP={}", run.stop ? 1 : 0));
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    const bool ready = testing::eventually([&] { return fs::exists(root() / "ready"); }, std::chrono::seconds(60));
    // A random point of what the child does next, not a wait for something.
    if (ready && run.kill_after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(run.kill_after_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return ready && WIFSIGNALED(status);
  }

  // What the next start does: the dead run's folders go, a rename cut short is mended, the
  // unfinished sessions are finished.
  std::vector<SalvagedSession> next_start() const {
    (void)remove_dead_run_folders(root() / "temp");
    const fs::path sessions = root() / "sessions";
    (void)rejoin_renamed_audio(sessions);
    testing::FakeClock clock;
    return salvage_sessions(sessions, find_unfinished_sessions(sessions), "en", decoded_length(), clock);
  }
};

// The labels of the transcript's piece lines, in order, with the lines' texts.
std::vector<std::pair<std::string, std::string>> piece_lines_of(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto piece = piece_lines::read(line)) out.emplace_back(piece->label, piece->text);
  return out;
}

// One MP3 of `seconds` of a tone, as a recording writes it.
void write_recording(const fs::path& path, int seconds) {
  auto writer = mp3_writer()(path, kRate, 1);
  ASSERT_TRUE(writer.has_value());
  std::vector<float> second(kRate);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * std::sin(float(i) * 0.05f);
  for (int i = 0; i < seconds; ++i) ASSERT_TRUE((*writer)->write_samples(second).has_value());
  ASSERT_TRUE((*writer)->finalize().has_value());
}

TEST_F(SalvageTest, KilledAnywhereLosesNothingAndSendsWhatWasKept) {
  fs::create_directories(root() / "temp");
  std::mt19937 random(std::random_device{}());
  auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::vector<ChildRun> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back({between(3, 29), "answer", false, 0});                // in the first piece
    runs.push_back({between(31, 75), "answer", true, between(0, 900)});  // the text came first
    runs.push_back({between(31, 75), "hang", true, between(0, 900)});    // the kill came first
  }
  FakeHttpServer later;
  later.on("POST", "/audio/transcriptions", Reply::json(R"({"text":"later text"})"));
  for (const auto& run : runs) {
    SCOPED_TRACE(fmt::format("{} s, vendor {}, {}, killed after {} ms", run.seconds, run.vendor,
                             run.stop ? "stopped" : "recording", run.kill_after_ms));
    fs::remove_all(root() / "sessions");
    fs::remove(root() / "ready");
    fs::create_directories(root() / "sessions");
    ASSERT_TRUE(run_child(run));
    next_start();

    // One session, its transcript and its audio under one id.
    const fs::path sessions = root() / "sessions";
    std::vector<std::string> transcripts, audio;
    for (const auto& e : fs::directory_iterator(sessions)) {
      if (e.path().extension() == ".md") transcripts.push_back(e.path().stem().string());
      if (e.path().extension() == ".mp3") audio.push_back(e.path().stem().string());
    }
    ASSERT_EQ(transcripts.size(), 1u);
    ASSERT_EQ(audio, transcripts);
    const fs::path transcript = sessions / (transcripts[0] + ".md");
    const auto decoded = decode::decoded_duration_seconds(sessions / (audio[0] + ".mp3"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    if (!run.stop) {
      EXPECT_GE(*decoded, run.seconds - 1.5);
    }
    const auto text = files::read_text(transcript).value_or("");
    ASSERT_TRUE(text.starts_with("---\nduration: ")) << text;
    // Every second of the audio has its line: a text, or one owed or failed.
    const auto lines = piece_lines_of(text);
    const std::uint32_t last = lines.empty() ? 0 : piece_lines::label_seconds(lines.back().first);
    EXPECT_GE(last + 2, static_cast<std::uint32_t>(*decoded)) << text;
    std::set<std::string> labels;
    for (const auto& [label, _] : lines) EXPECT_TRUE(labels.insert(label).second) << label << " twice:\n" << text;

    // What was owed is sent at the next try, into its own lines.
    finish_kept_pieces({.storage_folder = sessions,
                        .endpoint = {.api_key = "k", .base_url = later.base_url(), .model = "whisper"},
                        .dictionary = {},
                        .language = "en",
                        .app = std::make_shared<platform::fake::FakeAppHandle>()},
                       find_kept_sessions(sessions), {});
    const auto finished = files::read_text(transcript).value_or("");
    EXPECT_EQ(finished.find(kOwed), std::string::npos) << finished;
    EXPECT_FALSE(fs::exists(owed_pieces_folder(sessions))) << finished;
    EXPECT_EQ(piece_lines_of(finished).size(), lines.size()) << finished;
  }
}

TEST_F(SalvageTest, AudioWithoutItsTextIsCutIntoOwedPieces) {
  struct Case {
    const char* name;
    int seconds;
    std::optional<std::string> transcript;
    std::vector<std::string> kept;  // copies a killed finish kept, by name
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<double> pieces;  // the kept copies' lengths afterwards
  };
  const std::string heading = "# Conversation 2026-03-14 09:00\n\n";
  const Case cases[] = {
      {"killed before its first text",
       75,
       std::nullopt,
       {},
       {{"00:30", kOwed}, {"01:00", kOwed}, {"01:15", kOwed}},
       {30, 30, 15}},
      {"killed after its first text",
       70,
       heading + "**[00:30]** first\n\n",
       {},
       {{"00:30", "first"}, {"01:00", kOwed}, {"01:10", kOwed}},
       {30, 10}},
      {"killed while the finish kept its copies",
       70,
       heading + "**[00:30]** first\n\n",
       {"0002_01-00.mp3"},
       {{"00:30", "first"}, {"01:00", kOwed}, {"01:10", kOwed}},
       {30, 10}},
      {"killed after the last text",
       60,
       heading + "**[00:30]** first\n\n**[01:00]** second\n\n",
       {},
       {{"00:30", "first"}, {"01:00", "second"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sessions = root() / c.name;
    fs::create_directories(sessions);
    write_recording(sessions / (kSalvagedId + ".mp3"), c.seconds);
    if (c.transcript) write_file(fs::path(c.name) / (kSalvagedId + ".md"), *c.transcript);
    for (const auto& name : c.kept) {
      fs::create_directories(owed_pieces_folder(sessions) / kSalvagedId);
      write_recording(owed_pieces_folder(sessions) / kSalvagedId / name, 30);
    }
    testing::FakeClock clock;
    ASSERT_EQ(find_unfinished_sessions(sessions), std::vector<std::string>{kSalvagedId});
    const auto done = salvage_sessions(sessions, {kSalvagedId}, "en", decoded_length(), clock);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].duration_seconds, static_cast<std::uint32_t>(c.seconds));
    const auto text = files::read_text(sessions / (kSalvagedId + ".md")).value_or("");
    EXPECT_TRUE(text.starts_with(fmt::format("---\nduration: {}\ntitle_source: auto\n---\n# ", c.seconds))) << text;
    EXPECT_EQ(piece_lines_of(text), c.lines) << text;
    std::vector<double> lengths;
    for (const auto& piece : kept_pieces(owed_pieces_folder(sessions) / kSalvagedId)) {
      auto seconds = decode::decoded_duration_seconds(piece.file);
      ASSERT_TRUE(seconds.has_value()) << piece.file;
      lengths.push_back(*seconds);
    }
    ASSERT_EQ(lengths.size(), c.pieces.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_NEAR(lengths[i], c.pieces[i], 0.3) << i;
    EXPECT_TRUE(find_unfinished_sessions(sessions).empty());
  }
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

TEST_F(SalvageTest, ARenameCutShortAndAnEmptyLeftoverMakeNoSession) {
  const fs::path sessions = root() / "sessions";
  const std::string finished = "---\nduration: 60\ntitle_source: auto\n---\n# Conversation\n\n**[00:30]** a\n\n";
  // Killed between the rename's two moves: the audio follows its transcript.
  write_file("sessions/2026-01-01_10-00-00_Gesprek.mp3", "audio");
  write_file("sessions/2026-01-01_10-00-00_Planning.md", finished);
  // Two transcripts it could belong to: it stays, a session of its own.
  write_file("sessions/2026-01-03_10-00-00_Gesprek.mp3", "audio");
  write_file("sessions/2026-01-03_10-00-00_A.md", finished);
  write_file("sessions/2026-01-03_10-00-00_B.md", finished);
  // Killed before its first second reached the file: nothing to keep.
  write_file("sessions/2026-01-02_10-00-00_Gesprek.mp3", "");
  EXPECT_EQ(rejoin_renamed_audio(sessions), 1u);
  EXPECT_EQ(files::read_text(sessions / "2026-01-01_10-00-00_Planning.mp3").value_or(""), "audio");
  EXPECT_FALSE(fs::exists(sessions / "2026-01-01_10-00-00_Gesprek.mp3"));
  const auto ids = find_unfinished_sessions(sessions);
  ASSERT_EQ(ids, (std::vector<std::string>{"2026-01-02_10-00-00_Gesprek", "2026-01-03_10-00-00_Gesprek"}));
  testing::FakeClock clock;
  const auto salvaged = salvage_sessions(
      sessions, ids, "en", [](const fs::path&) { return std::nullopt; }, clock);
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].id, "2026-01-03_10-00-00_Gesprek");
  EXPECT_FALSE(fs::exists(sessions / "2026-01-02_10-00-00_Gesprek.mp3"));
  EXPECT_FALSE(fs::exists(sessions / "2026-01-02_10-00-00_Gesprek.md"));
  EXPECT_TRUE(find_unfinished_sessions(sessions).empty());
}

// What a dead run left, and only that: the names listed before this run could write, each
// transcript read then (a session renamed since is left alone), and a folder found all finished
// not looked at again until it changes, as a recording killed after that changes it.
TEST_F(SalvageTest, TheStartLooksAtWhatWasListedAndAtAFolderFoundFinishedOnlyOnceItChanged) {
  const fs::path sessions = root() / "sessions";
  const fs::path record = root() / "cache" / "salvage-checked";
  const std::string finished = "---\nduration: 60\ntitle_source: auto\n---\n# Conversation\n\n**[00:30]** a\n\n";
  const std::string unfinished = "# Conversation\n\n**[00:30]** a\n\n";
  write_file("sessions/2026-01-01_10-00-00_A.md", finished);
  write_file("sessions/2026-01-01_10-00-00_A.mp3", "x");
  write_file("sessions/2026-01-02_10-00-00_Dead.md", unfinished);
  write_file("sessions/2026-01-02_10-00-00_Dead.mp3", "x");
  write_file("sessions/2026-01-03_10-00-00_Moved.md", unfinished);
  write_file("sessions/2026-01-03_10-00-00_Moved.mp3", "x");
  auto scan = SalvageScan::take(sessions, std::chrono::system_clock::now());
  ASSERT_TRUE(scan);
  // After the listing: this run's recording and import, and a rename of a listed session.
  write_file("sessions/2026-01-04_10-00-00_Gesprek.md", unfinished);
  write_file("sessions/2026-01-04_10-00-00_Gesprek.mp3", "x");
  write_file("sessions/2026-01-04_10-00-01_Upload.mp3", "x");
  fs::rename(sessions / "2026-01-03_10-00-00_Moved.md", sessions / "2026-01-03_10-00-00_Planning.md");
  EXPECT_EQ(scan->unfinished(), std::vector<std::string>{"2026-01-02_10-00-00_Dead"});
  // A folder changed a moment ago is not noted as finished: one more change within the same
  // tick would keep its stamp.
  fs::remove_all(sessions);
  write_file("sessions/2026-01-01_10-00-00_A.md", finished);
  write_file("sessions/2026-01-01_10-00-00_A.mp3", "x");
  scan = SalvageScan::take(sessions, std::chrono::system_clock::now());
  ASSERT_EQ(scan->unfinished(), std::vector<std::string>{});
  scan->note_all_finished(record);
  EXPECT_FALSE(found_finished_unchanged(record, sessions));

  // Left alone long enough, it is.
  ASSERT_TRUE(testing::eventually(
      [&] {
        struct stat st {};
        return ::stat(sessions.c_str(), &st) == 0 &&
               sessions::changed_at(sessions::FileStamp::of(st)) + sessions::kSettleTime <
                   std::chrono::system_clock::now();
      },
      std::chrono::seconds(10)));
  scan = SalvageScan::take(sessions, std::chrono::system_clock::now());
  ASSERT_EQ(scan->unfinished(), std::vector<std::string>{});
  scan->note_all_finished(record);
  EXPECT_TRUE(found_finished_unchanged(record, sessions));
  EXPECT_FALSE(found_finished_unchanged(record, root() / "other"));

  // A recording started after that and killed, before its first text or after it.
  struct Kill {
    const char* name;
    std::optional<std::string> transcript;
  };
  for (const Kill& kill : {Kill{"before its first text", std::nullopt}, Kill{"after its first text", unfinished}}) {
    SCOPED_TRACE(kill.name);
    const std::string id = "2026-01-05_10-00-00_Gesprek";
    write_file("sessions/" + id + ".mp3", "x");
    if (kill.transcript) write_file("sessions/" + id + ".md", *kill.transcript);
    EXPECT_FALSE(found_finished_unchanged(record, sessions));
    EXPECT_EQ(SalvageScan::take(sessions)->unfinished(), std::vector<std::string>{id});
    fs::remove(sessions / (id + ".mp3"));
    fs::remove(sessions / (id + ".md"));
  }
}

}  // namespace
}  // namespace parlix::recording
