// How long push-to-talk keeps the user waiting after a 10-second dictation: from the key
// release to the first byte of the speech-to-text request at the server, and from the server's
// reply to the paste. The dictation runs through the push-to-talk worker over a fake microphone
// (a tone, in real time) and a fake paste target; the speech-to-text service is a small HTTP
// server on 127.0.0.1 that notes when each request's first byte arrives.
//   dictation_latency [RUNS]   (default 3; prints the median and the worst of each)
// The goal for the first is 50 ms: the user should not notice the upload starting.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/temp_dir.h"
#include "library/settings_file.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/memory_credential_store.h"
#include "recording/clipboard.h"
#include "recording/dictation.h"

namespace {

using namespace parlix;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Moments the bench waits for, each set once per run.
class Moments {
 public:
  // The slot has to be one of this object's own three fields, since this mutex guards no others. A
  // second mark before a reset overwrites the earlier time.
  void mark(std::optional<Steady::time_point>& slot) {
    {
      std::lock_guard lock(mutex_);
      slot = Steady::now();
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  // Returns false when the limit passes with the slot still empty. The predicate is checked before
  // sleeping, so a mark made before the call is not missed.
  bool wait(const std::optional<Steady::time_point>& slot, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return slot.has_value(); });
  }
  // Has to run before each dictation: with the last run's paste time left in place, the next wait
  // would return at once.
  void reset() {
    std::lock_guard lock(mutex_);
    first_byte.reset();
    replied.reset();
    pasted.reset();
  }
  std::optional<Steady::time_point> first_byte, replied, pasted;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// One-request-per-connection speech-to-text server answering {"text": ...}.
class SpeechServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. The
  // socket is already listening when the thread starts, so an early connection waits in the
  // backlog.
  explicit SpeechServer(Moments& moments) : moments_(moments) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("loopback server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown makes a blocked accept fail, which ends serve; without it the join could
  // wait forever.
  ~SpeechServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    // Clients are handled one after another on this thread, so a second connection waits until the
    // first is closed.
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      handle(client);
      ::close(client);
    }
  }
  // Reads until the headers and the announced body are in, then replies. A client that closes
  // early gets no reply and leaves the replied moment unset.
  void handle(int client) {
    std::string request;
    char buffer[65536];
    // npos means that the end of the headers has not been found yet.
    std::size_t expected = std::string::npos;
    while (expected == std::string::npos || request.size() < expected) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      // The request is empty only before the first chunk is appended, so later chunks do not move
      // the time.
      if (request.empty()) moments_.mark(moments_.first_byte);
      request.append(buffer, static_cast<std::size_t>(got));
      // Searches everything received so far, so a blank line split across two reads is still
      // found.
      const auto end = request.find("\r\n\r\n");
      if (expected == std::string::npos && end != std::string::npos) {
        std::string head = request.substr(0, end);
        // Header names may come in any case. Lowering them keeps the length, so offsets stay
        // valid.
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto length = head.find("content-length:");
        // 4 is the blank line's length and 15 that of "content-length:". Headers ending at offset
        // 200 with a length of 1000 give 200 + 4 + 1000 = 1204 bytes; without the header the
        // request ends at the blank line.
        expected = end + 4 + (length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 15, nullptr, 10));
      }
    }
    const std::string body = R"({"text":"Dit is een gedicteerde zin voor de meting."})";
    // MSG_NOSIGNAL below keeps a client that has already gone from ending the bench with SIGPIPE.
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    moments_.mark(moments_.replied);
  }

  Moments& moments_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The desktop as the paste sees it: no modifiers held, Ctrl+V noted.
class TimedPasteTarget final : public platform::PasteTarget {
 public:
  explicit TimedPasteTarget(Moments& moments) : moments_(moments) {}
  // An empty result means success, so this and the other stubs never hold up or refuse a paste.
  std::expected<void, std::string> ready() override { return {}; }
  platform::HeldModifiers held_modifiers() override { return {}; }
  platform::Focus focus() override { return {}; }
  std::expected<void, std::string> set_clipboard(std::string_view, platform::Selection) override { return {}; }
  std::expected<void, std::string> press_escape() override { return {}; }
  std::expected<void, std::string> press_paste(platform::PasteKeys) override {
    moments_.mark(moments_.pasted);
    return {};
  }

 private:
  Moments& moments_;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, which must not be empty. For an even count the median is the upper middle
// value: with 4 runs, index 2, the third smallest.
void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  fmt::print("{}: median {:.1f} ms, worst {:.1f} ms ({} runs)\n", what, values[values.size() / 2], values.back(),
             values.size());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto temp = PrivateTempDir::create();
  if (!temp) {
    std::fputs("no temporary folder\n", stderr);
    return 1;
  }
  // Declared before the server and the paste target because both keep a reference to it.
  Moments moments;
  SpeechServer server(moments);

  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  const settings::SettingsFile settings(temp->path() / "config", store);
  settings::Settings s;
  s.transcription_vendor = "custom";
  s.custom_transcription_url = server.base_url();
  s.storage_path = (temp->path() / "sessions").string();
  // The worker's context gets the settings file and not s, so these values have to be saved before
  // the dictation starts.
  if (!settings.save_settings(s)) {
    std::fputs("cannot write the settings\n", stderr);
    return 1;
  }

  platform::fake::FakeAudioInput microphone;
  platform::fake::FakeCuePlayer cues;
  platform::fake::FakeAppHandle app;
  TimedPasteTarget target(moments);
  clipboard::DesktopPaster paster(target, real_clock());
  lang_state::CurrentLang lang;
  dictation::DictationContext context{
      .app = app,
      .audio_input = microphone,
      .cues = cues,
      .paster = paster,
      .settings = settings,
      .lang = lang,
      .http = http::HTTP_CLIENT(),
      .clock = real_clock(),
      .temp_folder = temp->path(),
  };
  dictation::LastText last;
  auto [events, received] = channel<hotkeys::PttEvent>();
  // The worker uses context and last by reference, so both must outlive it. The lambda is mutable
  // because it moves the receiver out of its own capture.
  std::thread worker([&, rx = std::move(received)]() mutable { dictation::ptt_worker(context, std::move(rx), last); });

  std::vector<double> to_request, to_paste;
  for (int run = 0; run < runs; ++run) {
    moments.reset();
    events.send(hotkeys::PttEvent::Start);
    std::this_thread::sleep_for(10s);  // the dictation itself
    // Taken before the send, so handing the event to the worker counts towards the latency.
    const auto released = Steady::now();
    events.send(hotkeys::PttEvent::Stop);
    // The paste is the last of the three moments, so waiting for it alone is enough before looking
    // at the other two.
    if (!moments.wait(moments.pasted, 60s) || !moments.first_byte || !moments.replied) {
      std::fputs("the dictation did not reach the paste\n", stderr);
      return 1;
    }
    to_request.push_back(ms(*moments.first_byte - released));
    to_paste.push_back(ms(*moments.pasted - *moments.replied));
    fmt::print("run {}: release -> first request byte {:.1f} ms, reply -> paste {:.1f} ms\n", run + 1,
               to_request.back(), to_paste.back());
  }
  report("key release -> first request byte (goal 50 ms)", to_request);
  report("reply -> paste", to_paste);
  { auto closing = std::move(events); }
  // The sender was destroyed just above, so the worker is not left waiting for another event while
  // this waits for it.
  worker.join();
  return 0;
}
