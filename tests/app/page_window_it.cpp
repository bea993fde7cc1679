// The application's own window under Xvfb and a private session bus: the embedded page loads on
// parlix://localhost/ under its content security policy and talks to the core through the
// window's bridge (version, a command, an event).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "app/bridge/app_context.h"
#include "app/gtk/page_window.h"
#include "app/gtk/shell.h"
#include "app/bridge/page_scheme.h"
#include "app/session_audio.h"
#include "app/session_audio_server.h"
#include "base/task_pool.h"
#include "base/text.h"
#include "media/encoder.h"
#include "support/temp_home.h"
#include "support/web_view_js.h"

namespace parlix::app::gtk {
namespace {

namespace fs = std::filesystem;
using json::Json;
using parlix::testing::pump_until;

class PageWindowIt : public parlix::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                           "X display and session bus");
    // WebKit's sandbox needs user namespaces, which a root test container does not give.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(dispatcher_.add("get_storage_path", [](const CommandArgs&) -> CommandResult { return "/store"; }));
    const auto context = app_context::build_app_context();
    ASSERT_TRUE(context);
    audio_file_ = write_file("store/2024-01-01_10-00-00_Gesprek.mp3", "ID3 not really audio");
    auto audio = session_audio::Server::create([this] { return root() / "store"; },
                                               std::string(page_scheme::kOrigin));
    ASSERT_TRUE(audio) << audio.error();
    audio_ = std::move(*audio);
    ShellOptions options;
    options.app_id = "com.parlix.pagewindowtest";
    options.window = page_window_options(*context, {audio_->origin(), audio_->base_url()});
    shell_ = std::make_unique<Shell>(options, dispatcher_, emitter_);
    ASSERT_EQ(shell_->register_instance(), Instance::primary);
    g_application_activate(G_APPLICATION(shell_->application()));
    ASSERT_NE(shell_->window(), nullptr);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view()); }));
  }

  void TearDown() override {
    if (shell_)
      g_dbus_connection_close_sync(g_application_get_dbus_connection(G_APPLICATION(shell_->application())), nullptr,
                                   nullptr);
    shell_.reset();
    pool_.reset();
    audio_.reset();
    TempHome::TearDown();
  }

  WebKitWebView* view() { return shell_->window()->web_view(); }
  Json js(const std::string& body) { return parlix::testing::run_js(view(), body); }
  std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>(2);
  CommandDispatcher dispatcher_{*pool_};
  EventEmitter emitter_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<session_audio::Server> audio_;
  fs::path audio_file_;
};

TEST_F(PageWindowIt, EmbeddedPageRunsUnderItsPolicyAndReachesTheCore) {
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "parlix://localhost/");
  EXPECT_EQ(js("return document.title;"), "Parlix");
  // The page's one module script ran under the policy, which still blocks inline script.
  ASSERT_TRUE(pump_until([&] { return js("return document.querySelector('#app .root') !== null;") == true; }));
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               " document.head.append(s); return window.__inline === 1;"),
            false);

  const std::string post = "const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m));";
  EXPECT_EQ(js(post + "return JSON.parse(await post({ shell: 'app.version', args: {} }));"), PARLIX_VERSION);
  EXPECT_EQ(js(post + "return await post({ shell: 'process.exec', args: {} }).then(() => 'resolved', (e) => e.message);"),
            "shell operation process.exec not allowed");

  // A command round trip over the window's bridge.
  EXPECT_EQ(js(post + "return JSON.parse(await post({ cmd: 'get_storage_path', args: {} }));"), "/store");

  // An event from a worker thread reaches the page's own listener of it (which logs it), through
  // the page's bookkeeping of what it listens to.
  ASSERT_TRUE(pump_until([&] { return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true; }));
  js("window.__seen = ''; const log = console.log;"
     " console.log = (...a) => { if (a[0] === '[debug]') window.__seen = a[1]; log(...a); }; return true;");
  std::thread([this] { emitter_.emit("debug", "hello from the core"); }).join();
  ASSERT_TRUE(pump_until([&] { return js("return window.__seen;") == "hello from the core"; }));
}

TEST_F(PageWindowIt, PageReachesSessionAudioOnlyThroughItsServer) {
  ASSERT_TRUE(pump_until([&] { return js("return document.querySelector('#app .root') !== null;") == true; }));
  // The same server on another port would answer the page, but the policy does not name it.
  auto other = session_audio::Server::create([this] { return root() / "store"; }, std::string(page_scheme::kOrigin));
  ASSERT_TRUE(other);
  const std::string other_url = (*other)->base_url() + text::percent_encode(audio_file_.string());
  const Json out = js(R"JS(
    const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m)).then(JSON.parse);
    const url = await post({ shell: 'path.convert_file_src', args: { path: )JS" +
                      Json(audio_file_.string()).dump() + R"JS(, scheme: 'audiostream' } });
    const res = await fetch(url);
    const other = await fetch()JS" + Json(other_url).dump() + R"JS().then(() => 'fetched', () => 'blocked');
    return { url, status: res.status, body: await res.text(), other };
  )JS");
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_TRUE(out["url"].get<std::string>().starts_with(audio_->base_url())) << out.dump();
  EXPECT_EQ(out["status"], 200);
  EXPECT_EQ(out["body"], "ID3 not really audio");
  EXPECT_EQ(out["other"], "blocked") << "the policy names only the audio server's origin";
}

TEST_F(PageWindowIt, SessionsViewListsASessionWhoseAudioLoadsFromTheLoopbackServer) {
  // A real MP3 (a second of a tone), so the web view's media stack has something to load.
  {
    auto enc = encoder::Mp3Encoder::create(audio_file_, 16000, 1);
    ASSERT_TRUE(enc) << enc.error().message;
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(i * 0.17));
    ASSERT_TRUE(enc->write_samples(tone));
    ASSERT_TRUE(std::move(*enc).finalize());
  }
  const std::string name = audio_file_.filename().string();
  ASSERT_TRUE(dispatcher_.add("get_sessions", [name](const CommandArgs&) -> CommandResult {
    return Json::array({{{"id", "2024-01-01_10-00-00_Gesprek"}, {"title", "Gesprek"}, {"started_at", "2024-01-01T10:00:00"},
                         {"duration_seconds", 1}, {"audio_file", name}, {"source", "recording"}, {"text", "hallo"}}});
  }));
  ASSERT_TRUE(dispatcher_.add("get_audio_url", [this, name](const CommandArgs& a) -> CommandResult {
    if (a.text("path").value_or("") != "/store/" + name) return std::unexpected(std::string("Access denied"));
    return session_audio::file_url(audio_->base_url(), audio_file_.string());
  }));
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until([&] { return js("return document.querySelector('.session-item .title') !== null;") == true; }));
  EXPECT_EQ(js("return document.querySelector('.session-item .title').textContent;"), "Gesprek");

  js(R"JS(
    const Native = window.Audio;
    window.__loaded = null;
    window.Audio = function (src) {
      const audio = new Native(src);
      window.__src = src;
      audio.addEventListener('loadedmetadata', () => (window.__loaded = audio.readyState));
      audio.addEventListener('error', () => (window.__loaded = 'error ' + (audio.error ? audio.error.code : '?')));
      return audio;
    };
    document.querySelector('.session-item .play').click();
    return true;
  )JS");
  ASSERT_TRUE(pump_until([&] { return !js("return window.__loaded;").is_null(); }));
  const Json loaded = js("return window.__loaded;");
  // The media stack read the stream's header from the server (the duration of a stream without
  // a length header may still be unknown then).
  ASSERT_TRUE(loaded.is_number()) << loaded.dump();
  EXPECT_GE(loaded.get<int>(), 1) << "HAVE_METADATA";
  EXPECT_TRUE(js("return window.__src;").get<std::string>().starts_with(audio_->base_url()));
}

}  // namespace
}  // namespace parlix::app::gtk
