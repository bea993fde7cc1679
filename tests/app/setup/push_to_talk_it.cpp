// Push-to-talk through the application's own setup step on the real desktop: Xvfb with XTest
// key presses (xdotool), the private PulseAudio server with speech played into the virtual
// microphone, the secret service, and the speech-to-text service on a fake server. The text the
// fake returns must end up in the focused GTK entry; re-paste pastes it again; the language
// hotkey switches the dictation language.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/gtk/glib_main_queue.h"
#include "app/setup/setup_step.h"
#include "base/task_pool.h"
#include "desktopless_surface.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "recording/lang_state.h"
#include "support/audio_probe.h"
#include "support/fake_http_server.h"
#include "support/gtk_main_thread.h"
#include "support/pulse_env.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSpoken = "hallo vanuit de test";

class PushToTalkIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
    PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");

    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";

    speech_ = root() / "speech.wav";
    ASSERT_TRUE(testing::speak_to_file("Dit is een korte dictaat test voor de microfoon.", speech_));

    server_.on("POST", "/audio/transcriptions", testing::Reply::json(fmt::format(R"({{"text":"{}"}})", kSpoken)));
    settings::Settings s;
    s.transcription_vendor = "custom";
    s.custom_transcription_url = server_.base_url();
    s.language = "nl";
    s.translate_language = "en";
    s.auto_start_defaulted = true;
    s.storage_path = (root() / "sessions").string();
    ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                    .save_settings(s));
    emitter_.listen("language-changed", [this](const Event& e) {
      std::lock_guard lock(mutex_);
      languages_.push_back(e.payload_json);
    });
  }

  void TearDown() override {
    running_.reset();
    if (window_)
      gtk_.run([this] {
        gtk_widget_destroy(window_);
        return 0;
      });
    gtk_.stop();
    TempHome::TearDown();
  }

  // A small window with an entry, holding the keyboard focus.
  void open_entry_window() {
    gtk_.run([this] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), "parlix-ptt-target");
      entry_ = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window_), entry_);
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
      return 0;
    });
    ASSERT_EQ(std::system("xdotool search --sync --name parlix-ptt-target windowfocus --sync >/dev/null"), 0);
    ASSERT_TRUE(eventually([this] { return gtk_.run([this] { return gtk_widget_has_focus(entry_) != 0; }); }));
  }

  std::string entry_text() {
    return gtk_.run([this] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry_))); });
  }

  std::vector<std::string> languages() const {
    std::lock_guard lock(mutex_);
    return languages_;
  }

  testing::FakeHttpServer server_;
  testing::ScopedHosts hosts_{server_.base_url()};
  EventEmitter emitter_;
  gtk::GlibMainQueue main_thread_;
  TaskPool pool_{2};
  CommandDispatcher dispatcher_{pool_};
  DesktoplessSurface surface_;
  std::unique_ptr<RunningApp> running_;
  testing::GtkMainThread gtk_;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  fs::path speech_;
  mutable std::mutex mutex_;
  std::vector<std::string> languages_;
};

TEST_F(PushToTalkIt, DictationIsPastedAtTheCursorThenRepastedAndTheLanguageToggles) {
  running_ = run_setup({
      .platform = platform::make_linux_platform(),
      .config_dir = config_dir(),
      .emitter = emitter_,
      .main_thread = main_thread_,
      .dispatcher = dispatcher_,
      .shell = surface_,
  });
  open_entry_window();

  // Hold the push-to-talk chord (Super+Alt) while the speech plays into the microphone.
  ASSERT_EQ(std::system("xdotool keydown super keydown alt"), 0);
  auto playing = testing::play_into("mic_feed", speech_);
  playing.wait();
  ASSERT_EQ(std::system("xdotool keyup alt keyup super"), 0);

  ASSERT_TRUE(eventually([&] { return entry_text() == kSpoken; })) << entry_text();
  const auto requests = server_.requests_to("/audio/transcriptions");
  ASSERT_EQ(requests.size(), 1u);
  bool has_audio = false;
  for (const auto& part : requests[0].multipart())
    if (part.name == "file") has_audio = part.data.size() > 8000;  // more than a second of MP3
  EXPECT_TRUE(has_audio);
  EXPECT_EQ(running_->last_dictation().get(), kSpoken);

  // Re-paste (Super+Ctrl alone) pastes the same text again.
  ASSERT_EQ(std::system("xdotool keydown super keydown ctrl keyup ctrl keyup super"), 0);
  ASSERT_TRUE(eventually([&] { return entry_text() == std::string(kSpoken) + kSpoken; })) << entry_text();

  // The language hotkey (Super+Shift alone) switches from the setting's language to the other.
  ASSERT_EQ(lang_state::CURRENT_LANG().current(), "nl");
  ASSERT_EQ(std::system("xdotool keydown super keydown shift keyup shift keyup super"), 0);
  ASSERT_TRUE(eventually([&] { return !languages().empty(); }));
  EXPECT_EQ(languages(), std::vector<std::string>{"\"en\""});
  EXPECT_EQ(lang_state::CURRENT_LANG().current(), "en");
}

}  // namespace
}  // namespace parlix::app::setup
