// A termination signal in the middle of a meeting recording: the process finishes the session
// (last piece, MP3, front matter) before it ends. Driven through the test host, which runs the
// application's setup step and shutdown path over the platform fakes (a tone for a microphone)
// with the speech services on its own fake server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/json.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "support/audio_probe.h"
#include "support/temp_home.h"
#include "desktopless_surface.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern "C" char** environ;

// The test host as a child process: its page URL, and the bridge through plain HTTP.
class HostProcess {
 public:
  HostProcess() {
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "host/parlix_test_host").string();
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // The first line names the page: "PARLIX_TEST_HOST http://127.0.0.1:PORT/TOKEN/".
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(PARLIX_TEST_HOST http://127\.0\.0\.1:(\d+)(/\w+/))"))) {
      port_ = std::stoi(m[1]);
      prefix_ = m[2];
    }
  }
  ~HostProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && port_ > 0; }

  // A command through the bridge: the reply's JSON, or the error text.
  std::expected<json::Json, std::string> call(const std::string& name, json::Json args = json::Json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    const auto res = client.Post(prefix_ + "bridge", json::dump(json::Json{{"cmd", name}, {"args", args}}),
                                 "application/json");
    if (!res) return std::unexpected("no answer");
    if (res->get_header_value("Parlix-Reply") == "error") return std::unexpected(res->body);
    auto parsed = json::parse_strict(res->body);
    if (!parsed) return std::unexpected("not JSON: " + res->body);
    return *parsed;
  }

  // The exit status, or -1 when it is still running after `limit`.
  int terminate_and_wait(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string prefix_;
  bool exited_ = false;
};

class ShutdownIt : public testing::TempHome {
 protected:
  fs::path folder() const { return root() / "sessions"; }

  std::optional<fs::path> only_file(std::string_view extension) const {
    std::optional<fs::path> found;
    if (!fs::is_directory(folder())) return found;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().extension() == extension) found = entry.path();
    return found;
  }
};

TEST_F(ShutdownIt, SigtermDuringARecordingLeavesAFinishedSession) {
  settings::Settings s;
  s.auto_start_defaulted = true;
  s.storage_path = folder().string();
  ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                  .save_settings(s));
  HostProcess host;
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
  const auto started = host.call("toggle_recording");
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(*started, json::Json(true));

  // Some seconds of audio in the session's MP3, then the signal.
  ASSERT_TRUE(eventually([&] {
    const auto mp3 = only_file(".mp3");
    std::error_code ec;
    return mp3 && fs::file_size(*mp3, ec) > 40'000;
  }, 20s));
  EXPECT_EQ(host.terminate_and_wait(60s), 0);

  const auto md = only_file(".md");
  const auto mp3 = only_file(".mp3");
  ASSERT_TRUE(md && mp3);
  const std::string text = read_file(*md);
  EXPECT_TRUE(text.starts_with("---\n")) << text;
  EXPECT_NE(text.find("duration"), std::string::npos) << text;
  EXPECT_NE(text.find("Dit is een testopname."), std::string::npos) << text;
  EXPECT_EQ(md->stem(), mp3->stem());
  const auto probe = testing::probe_audio(*mp3);
  ASSERT_TRUE(probe) << "the MP3 was not finished";
  EXPECT_GT(probe->duration, 1.5);
}

}  // namespace
}  // namespace parlix::app::setup
