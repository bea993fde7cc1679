#include "speech/audio_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/time_format.h"
#include "media/wav.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/fake/fake_app_handle.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace parlix::audio_import {
namespace {
namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::Reply;

class ImportTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    store_ = std::make_shared<platform::fake::MemoryCredentialStore>();
    settings_.emplace(config_dir(), store_);
    auto s = settings::Settings::defaults();
    s.storage_path = (root() / "sessions").string();
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server_.base_url();
    s.language = "en";
    ASSERT_TRUE(settings_->save_settings(s).has_value());
    http_ = std::move(http::HttpClient::create().value());
    clock_.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9));
  }

  void change_settings(const std::function<void(settings::Settings&)>& edit) {
    auto s = settings_->load_settings().value();
    edit(s);
    ASSERT_TRUE(settings_->save_settings(s).has_value());
  }

  std::expected<UploadResult, std::string> run(const fs::path& file, http::HttpClient* client = nullptr) {
    ImportContext ctx{app_, *settings_, client ? *client : *http_, pool_, clock_, session_ids_};
    return upload_audio_for_transcription(ctx, file.string());
  }

  fs::path sessions() const { return root() / "sessions"; }

  fs::path make_wav(const std::string& name, std::uint32_t rate, std::uint16_t channels, double seconds) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * rate) * channels);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    const fs::path p = root() / name;
    EXPECT_TRUE(wav::write_pcm16(p, rate, channels, pcm).has_value());
    return p;
  }

  FakeHttpServer server_;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store_;
  std::optional<settings::SettingsFile> settings_;
  std::unique_ptr<http::HttpClient> http_;
  platform::fake::FakeAppHandle app_;
  TaskPool pool_;
  testing::FakeClock clock_;
  session_files::SessionIdClaims session_ids_;
};

TEST_F(ImportTest, ImportsStartedWithinOneSecondGetSessionsOfTheirOwn) {
  // One import has its id but not yet its copy (of another kind of file, so no copy would ever
  // clash): the next one in that second takes the next free second, and once the first is done
  // its session is still its own.
  server_.on("POST", "/audio/transcriptions", Reply::json(R"({"text": "second import"})"));
  auto first = session_ids_.claim(sessions(), clock_, "Upload");
  EXPECT_EQ(first.id(), timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));

  auto second = run(make_wav("b.wav", 16000, 1, 1.0));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->session_id,
            timefmt::local(clock_.wall_now() + std::chrono::seconds(1), "%Y-%m-%d_%H-%M-%S_Upload"));
  EXPECT_FALSE(fs::exists(sessions() / (first.id() + ".md")));

  // Given back, and with no file of it made, the id is free again.
  first.release();
  auto third = run(make_wav("c.wav", 16000, 1, 1.0));
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->session_id, timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));
  // A finished import holds no claim: the folder alone keeps its id.
  EXPECT_EQ(session_ids_.claim(sessions(), clock_, "Upload").id(),
            timefmt::local(clock_.wall_now() + std::chrono::seconds(2), "%Y-%m-%d_%H-%M-%S_Upload"));
}

TEST_F(ImportTest, RefusesWhatItCannotImportWithoutMakingASession) {
  const fs::path txt = write_file("notes.txt", "hello");
  const fs::path bare = write_file("noext", "hello");
  const fs::path big = root() / "big.mp3";
  const fs::path just_over = root() / "over.mp3";
  ASSERT_EQ(::truncate(write_file("big.mp3", "").c_str(), 301 * 1048576), 0);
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

  change_settings([](settings::Settings& s) { s.transcription_vendor = "groq"; });
  auto no_key = run(make_wav("memo.wav", 8000, 1, 1));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), "No transcription API key configured");
  EXPECT_FALSE(fs::exists(sessions()) && !fs::is_empty(sessions()));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ImportTest, SmallFileIsCopiedTranscribedInOneRequestAndWritten) {
  server_.on("POST", "/audio/transcriptions", Reply::json(R"({"text": "  Hello from the memo.  "})"));
  const fs::path source = make_wav("Memo.WAV", 16000, 1, 2.0);
  const std::string source_bytes = read_file(source);

  auto r = run(source);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->session_id, timefmt::local(clock_.wall_now(), "%Y-%m-%d_%H-%M-%S_Upload"));
  EXPECT_EQ(r->audio_file, r->session_id + ".wav");
  EXPECT_EQ(r->duration_seconds, 2u);  // the decoded length, not size / 16384
  EXPECT_TRUE(r->transcribed);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(json::dump(to_json(*r)),
            fmt::format(R"({{"session_id":"{0}","audio_file":"{0}.wav","duration_seconds":2,"transcribed":true,)"
                        R"("error":null}})",
                        r->session_id));

  EXPECT_EQ(read_file(sessions() / r->audio_file), source_bytes);
  EXPECT_EQ(read_file(source), source_bytes);
  const std::string md = read_file(sessions() / (r->session_id + ".md"));
  EXPECT_TRUE(md.starts_with("---\n")) << md;
  EXPECT_NE(md.find("duration: 2\n"), std::string::npos) << md;
  EXPECT_NE(md.find("**[" + timefmt::local(clock_.wall_now(), "%H:%M:%S") + "]** Hello from the memo.\n"),
            std::string::npos)
      << md;

  const auto reqs = server_.requests_to("/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  const auto events = app_.events();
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
  const Case cases[] = {
      {{Reply::json(R"({"error":"bad key"})", 401)}, 1, false, 0},
      {{Reply::json("{}", 503), Reply::json(R"({"text":"second time lucky"})")}, 2, true, 1},
      {{Reply::json("{}", 503), Reply::json("{}", 503)}, 2, false, 1},
  };
  change_settings([](settings::Settings& s) { s.language = "es"; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    FakeHttpServer server;
    server.on_sequence("POST", "/audio/transcriptions", c.replies);
    change_settings([&](settings::Settings& s) { s.custom_transcription_url = server.base_url(); });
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
    clock_.advance(std::chrono::seconds(5));
  }
}

TEST_F(ImportTest, LargeFileIsTranscribedInBlocksAndAFailedBlockGetsItsPlaceholder) {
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
  EXPECT_TRUE(r->transcribed);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(r->duration_seconds, 1000u);

  const auto progress = app_.events_named("upload-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload["done"], 0);
  std::vector<int> done;
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload["total"], 2);
    done.push_back(e.payload["done"].get<int>());
  }
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(app_.events().back().name, "session-complete");

  const std::string md = read_file(sessions() / (r->session_id + ".md"));
  const std::size_t first = md.find("**[00:00]** text of parlix-upload-" + r->session_id + "-0000.mp3\n");
  const std::size_t second = md.find("]** " + std::string(chunked_block_failed_placeholder("en")));
  EXPECT_NE(first, std::string::npos) << md;
  EXPECT_NE(second, std::string::npos) << md;
  EXPECT_LT(first, second);
  EXPECT_TRUE(md.starts_with("---\n")) << md;
}

TEST(ImportLabels, Placeholders) {
  EXPECT_EQ(chunked_block_failed_placeholder("es"), "[este segmento no se pudo transcribir]");
  EXPECT_EQ(upload_failure_placeholder("pt"), upload_failure_placeholder("en"));
}

TEST_F(ImportTest, AFullStorageFolderFailsTheImportWithTheSystemsWords) {
  const fs::path source = make_wav("memo.wav", 16000, 1, 8.0);  // 256 KB
  {
    SCOPED_TRACE("the copy does not fit");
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
    testing::SmallDisk disk(sessions(), 512 * 1024);
    // The disk fills while the vendor answers, after the copy was made.
    server_.on("POST", "/audio/transcriptions", [&](const testing::RecordedRequest&) {
      disk.fill();
      return Reply::json(R"({"text": "Hello from the memo."})");
    });
    auto r = run(source);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->transcribed);
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(*r->error, "Transcript write error: No space left on device");
    EXPECT_TRUE(fs::exists(sessions() / r->audio_file));
    EXPECT_EQ(app_.events_named("session-complete").size(), 1u);
  }
}

}  // namespace
}  // namespace parlix::audio_import
