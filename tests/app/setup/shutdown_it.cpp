// A termination signal in the middle of a meeting recording: the process finishes the session
// (last piece, MP3, front matter) before it ends. Driven through the test host, which runs the
// application's setup step and shutdown path over the platform fakes (a tone for a microphone)
// with the speech services on its own fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "desktopless_surface.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "support/audio_probe.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test host as a child process: its page URL, and the bridge through plain HTTP.
class HostProcess {
 public:
  HostProcess() : child_(testing::built_program("host/parlix_test_host")) {
    // The first line names the page: "PARLIX_TEST_HOST http://127.0.0.1:PORT/TOKEN/".
    const auto line = child_.read_line().value_or("");
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(PARLIX_TEST_HOST http://127\.0\.0\.1:(\d+)(/\w+/))"))) {
      port_ = std::stoi(m[1]);
      prefix_ = m[2];
    }
    // The second: "PARLIX_TEST_SERVICES http://127.0.0.1:PORT".
    const auto services = child_.read_line().value_or("");
    if (std::regex_match(services, m, std::regex(R"(PARLIX_TEST_SERVICES http://127\.0\.0\.1:(\d+))")))
      services_port_ = std::stoi(m[1]);
  }

  bool started() const { return child_.started() && port_ > 0 && services_port_ > 0; }
  int port() const { return port_; }
  int services_port() const { return services_port_; }
  const std::string& prefix() const { return prefix_; }

  // A command through the bridge: the reply's JSON, or the error text.
  std::expected<json::Json, std::string> call(const std::string& name, json::Json args = json::Json::object()) {
    return post("bridge", json::Json{{"cmd", name}, {"args", args}});
  }
  // One of the host's test routes (test/platform, test/services, ...).
  std::expected<json::Json, std::string> post(const std::string& route, const json::Json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const auto res = client.Post(prefix_ + route, json::dump(body), "application/json");
    if (!res) return std::unexpected("no answer");
    if (res->status != 200 || res->get_header_value("Parlix-Reply") == "error") return std::unexpected(res->body);
    auto parsed = json::parse_strict(res->body);
    if (!parsed) return std::unexpected("not JSON: " + res->body);
    return *parsed;
  }
  // How many requests reached a path of the fake services that ends with `suffix`.
  std::size_t service_requests(const std::string& suffix) {
    httplib::Client client("127.0.0.1", port_);
    const auto res = client.Get(prefix_ + "test/service-requests");
    if (!res || res->status != 200) return 0;
    const auto parsed = json::parse_strict(res->body);
    if (!parsed || !parsed->is_array()) return 0;
    return std::ranges::count_if(*parsed,
                                 [&](const json::Json& r) { return r.value("path", std::string()).ends_with(suffix); });
  }

  // The exit status, or -1 when it is still running after `limit`.
  int terminate_and_wait(std::chrono::milliseconds limit, int signal = SIGTERM) {
    child_.send_signal(signal);
    return child_.wait_exit(limit);
  }

 private:
  testing::ChildProcess child_;
  int port_ = 0;
  int services_port_ = 0;
  std::string prefix_;
};

// A client that holds its connection to a server on 127.0.0.1 open for as long as the server
// lets it: it sends the start of a request and then one more byte of a header now and then, as
// a slow client would. A server that waits for the rest never ends.
class HeldConnection {
 public:
  explicit HeldConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (connected_) trickle_ = std::jthread([this](std::stop_token stop) { keep_sending(stop); });
  }
  ~HeldConnection() {
    trickle_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  bool connected() const { return connected_; }

 private:
  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Paced, not waited on: a byte every 100 ms keeps the server's read from running out.
  void keep_sending(const std::stop_token& stop) const {
    while (!stop.stop_requested() && send("a")) std::this_thread::sleep_for(100ms);
  }

  int fd_ = -1;
  bool connected_ = false;
  std::jthread trickle_;
};

// A server on 127.0.0.1 has taken the connections opened before this request: it answers in
// the order they came.
bool answers_next(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  return static_cast<bool>(client.Get(path));
}

class ShutdownIt : public testing::TempHome {
 protected:
  fs::path folder() const { return root() / "sessions"; }

  void save_settings() const {
    settings::Settings s;
    s.auto_start_defaulted = true;
    s.storage_path = folder().string();
    ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                    .save_settings(s));
  }

  // The one file with this extension (and `word` in its name) in the storage folder.
  std::optional<fs::path> only_file(std::string_view extension, std::string_view word = "") const {
    std::optional<fs::path> found;
    if (!fs::is_directory(folder())) return found;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().extension() == extension && entry.path().filename().string().find(word) != std::string::npos)
        found = entry.path();
    return found;
  }

  // With a key stored, a recording runs until its MP3 holds more than `bytes`.
  void record_until(HostProcess& host, std::uintmax_t bytes, std::chrono::seconds limit) const {
    ASSERT_TRUE(host.call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
    const auto started = host.call("toggle_recording");
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(*started, json::Json(true));
    ASSERT_TRUE(eventually(
        [&] {
          const auto mp3 = only_file(".mp3");
          std::error_code ec;
          return mp3 && fs::file_size(*mp3, ec) > bytes;
        },
        limit));
  }
};

// A termination signal right after the start, while clients hold connections to the host and to
// its fake services (a browser's connections, the app's own kept ones): the host ends at once,
// closing them, and never waits for the clients to finish.
TEST_F(ShutdownIt, SigtermInTheFirstSecondsEndsAtOnceWhileClientsHoldConnections) {
  save_settings();
  HostProcess host;
  ASSERT_TRUE(host.started());
  const HeldConnection to_host(host.port());
  const HeldConnection to_services(host.services_port());
  ASSERT_TRUE(to_host.connected() && to_services.connected());
  ASSERT_TRUE(answers_next(host.port(), host.prefix()));
  ASSERT_TRUE(answers_next(host.services_port(), "/openai/v1/models"));
  // The bound is generous (it takes well under a second); a host that waits on a held
  // connection never ends.
  EXPECT_EQ(host.terminate_and_wait(15s), 0);
}

TEST_F(ShutdownIt, SigtermDuringARecordingLeavesAFinishedSession) {
  save_settings();
  HostProcess host;
  ASSERT_TRUE(host.started());
  // Some seconds of audio in the session's MP3, then the signal.
  ASSERT_NO_FATAL_FAILURE(record_until(host, 40'000, 20s));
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

// Killed before the first piece's text came: only the session's MP3 is left, and the next start
// finds it, lists it and sends its audio once a key is there.
TEST_F(ShutdownIt, KilledTwentySecondsIntoARecordingIsKeptAtTheNextStart) {
  save_settings();
  {
    HostProcess host;
    ASSERT_TRUE(host.started());
    // 20 s at the MP3's 16 kB a second.
    ASSERT_NO_FATAL_FAILURE(record_until(host, 20 * 16'000, 60s));
    EXPECT_EQ(host.terminate_and_wait(15s, SIGKILL), 128 + SIGKILL);
  }
  ASSERT_FALSE(only_file(".md"));
  const auto mp3 = only_file(".mp3");
  ASSERT_TRUE(mp3);
  const std::string id = mp3->stem().string();

  HostProcess next;
  ASSERT_TRUE(next.started());
  // Its fake keychain starts empty: the piece waits for the key.
  ASSERT_TRUE(next.call("store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_test_key_0123456789"}}));
  const fs::path md = folder() / (id + ".md");
  ASSERT_TRUE(eventually([&] { return read_file(md).find("Dit is een testopname.") != std::string::npos; }, 60s))
      << read_file(md);
  const std::string text = read_file(md);
  EXPECT_TRUE(text.starts_with("---\nduration: 2")) << text;
  const auto listed = next.call("get_sessions");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(json::dump(*listed).find(id), std::string::npos) << json::dump(*listed);
  EXPECT_EQ(next.terminate_and_wait(15s), 0);
}

// Work in flight against services that went silent: the signal ends the process at once (the
// bound below is generous: it takes well under a second, and never ended before; the smoke test
// held it two minutes). A summary
// cut off this way is queued again and done at the next start; an import leaves its session
// complete, with the placeholder where the text would be.
TEST_F(ShutdownIt, SigtermEndsAtOnceWhileTheServicesHang) {
  constexpr std::string_view kSession = "2026-01-05_10-00-00_Gesprek";
  save_settings();
  write_file(fs::path("sessions") / (std::string(kSession) + ".md"),
             "---\nduration: 30\n---\n\n## 10:00:00\n\nDit is een testopname over de planning.\n");
  write_file(fs::path("sessions") / (std::string(kSession) + ".mp3"), std::string(4096, '\x55'));
  const fs::path imported = write_file("talk.wav", std::string(8192, '\x11'));

  struct Case {
    const char* name;
    json::Json message;   // the call that stays in flight
    const char* reaches;  // the service path it waits on
  };
  const Case cases[] = {
      {"import",
       {{"cmd", "upload_audio_for_transcription"}, {"args", {{"filePath", imported.string()}}}},
       "/audio/transcriptions"},
      {"summary",
       {{"cmd", "start_session_summary"}, {"args", {{"sessionId", kSession}, {"durationSeconds", 30}}}},
       ":generateContent"},
      {"upgrade",
       {{"cmd", "start_session_upgrade"},
        {"args", {{"sessionId", kSession}, {"audioFile", std::string(kSession) + ".mp3"}, {"durationSeconds", 30}}}},
       ":streamGenerateContent"},
      // Page commands: the settings view's test of the pipeline (run at every page load), its
      // model list and the prompt cache.
      {"smoke test", {{"cmd", "smoke_test_pipeline"}, {"args", json::Json::object()}}, "/audio/transcriptions"},
      {"model list",
       {{"cmd", "list_llm_models"}, {"args", {{"vendor", "groq"}, {"apiKey", "gsk_typed_key_0123456789"}}}},
       "/openai/v1/models"},
      {"prompt cache", {{"cmd", "refresh_prompt_cache"}, {"args", json::Json::object()}}, "/api/prompts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HostProcess host;
      ASSERT_TRUE(host.started());
      ASSERT_TRUE(host.post("test/platform", {{"credentials", {{"aig_token", "relay-token-it"}}}}));
      ASSERT_TRUE(host.call("enable_relay"));
      // The start fetches the prompt cache once; that request is not the call's.
      ASSERT_TRUE(eventually([&] { return host.service_requests("/api/prompts") > 0; }, 20s));
      const std::size_t before = host.service_requests(c.reaches);
      ASSERT_TRUE(host.post("test/services", {{"hang", true}}));
      // An import answers only when it has ended; the others once queued.
      auto call = std::async(std::launch::async,
                             [&host, &c] { return host.call(c.message["cmd"].get<std::string>(), c.message["args"]); });
      ASSERT_TRUE(eventually([&] { return host.service_requests(c.reaches) > before; }, 20s)) << [&] {
        if (call.wait_for(0s) != std::future_status::ready) return std::string("no answer yet");
        const auto answer = call.get();
        return answer ? json::dump(*answer) : answer.error();
      }();
      EXPECT_EQ(host.terminate_and_wait(15s), 0);
      call.wait();
    }
    if (std::string_view(c.name) == "import") {
      const auto md = only_file(".md", "Upload");
      ASSERT_TRUE(md);
      EXPECT_TRUE(read_file(*md).starts_with("---\n")) << read_file(*md);
    }
    if (std::string_view(c.name) == "summary") {
      // Taken up again at once by the next start's worker (whose fake keychain is empty, so the
      // relay does not count and it fails there for want of a Google Cloud project, not as cut
      // off).
      HostProcess next;
      ASSERT_TRUE(next.started());
      json::Json job;
      ASSERT_TRUE(eventually(
          [&] {
            const auto list = next.call("list_summaries");
            if (!list || list->size() != 1) return false;
            job = (*list)[0];
            const auto status = job.value("status", "");
            return status != "queued" && status != "processing";
          },
          30s))
          << json::dump(job);
      EXPECT_EQ(job.value("error_code", ""), "vertex_project_missing") << json::dump(job);
      EXPECT_EQ(next.terminate_and_wait(15s), 0);
    }
  }
}

}  // namespace
}  // namespace parlix::app::setup
