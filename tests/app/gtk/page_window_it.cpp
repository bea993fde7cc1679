// The application's own window under Xvfb and a private session bus: the embedded page loads on
// parlix://localhost/ under its content security policy and talks to the core through the
// window's bridge (version, a command, an event).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/bridge/app_context.h"
#include "app/bridge/page_scheme.h"
#include "app/gtk/dark_preference.h"
#include "app/gtk/page_window.h"
#include "app/gtk/shell.h"
#include "app/session_audio.h"
#include "app/session_audio_server.h"
#include "base/task_pool.h"
#include "base/text.h"
#include "media/encoder.h"
#include "platform/linux/portal/appearance_portal.h"
#include "support/fake_settings_portal.h"
#include "support/temp_home.h"
#include "support/web_view_js.h"

namespace parlix::app::gtk {
namespace {

namespace fs = std::filesystem;
using json::Json;
using parlix::testing::pump_for;
using parlix::testing::pump_until;

// The contexts the page's bridge messages came in, from the first message on, and the threads
// they ended on: the window holds each one until its reply is sent, and the web engine's objects
// must end on its main thread (one ended on another races the main thread's own use of them).
class ReplyContexts {
 public:
  ReplyContexts()
      : signal_(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER)),
        hook_(g_signal_add_emission_hook(signal_, 0, &ReplyContexts::seen, this, nullptr)) {}
  ~ReplyContexts() {
    g_signal_remove_emission_hook(signal_, hook_);
    const std::lock_guard lock(mutex_);
    for (GObject* context : live_) g_object_weak_unref(context, &ReplyContexts::ended, this);
  }
  ReplyContexts(const ReplyContexts&) = delete;
  ReplyContexts& operator=(const ReplyContexts&) = delete;

  std::size_t live() const {
    const std::lock_guard lock(mutex_);
    return live_.size();
  }
  std::size_t seen_count() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many ended, and how many of those off the main thread.
  std::pair<std::size_t, std::size_t> ends() const {
    const std::lock_guard lock(mutex_);
    return {ended_, off_main_};
  }

 private:
  static gboolean seen(GSignalInvocationHint*, guint n, const GValue* values, gpointer self_ptr) {
    auto* self = static_cast<ReplyContexts*>(self_ptr);
    if (n < 2 || !G_VALUE_HOLDS(&values[1], JSC_TYPE_VALUE)) return TRUE;
    auto* context = G_OBJECT(jsc_value_get_context(JSC_VALUE(g_value_get_object(&values[1]))));
    const std::lock_guard lock(self->mutex_);
    ++self->seen_;
    if (std::find(self->live_.begin(), self->live_.end(), context) == self->live_.end()) {
      self->live_.push_back(context);
      g_object_weak_ref(context, &ReplyContexts::ended, self);
    }
    return TRUE;
  }
  static void ended(gpointer self_ptr, GObject* context) {
    auto* self = static_cast<ReplyContexts*>(self_ptr);
    const std::lock_guard lock(self->mutex_);
    std::erase(self->live_, context);
    ++self->ended_;
    if (std::this_thread::get_id() != self->main_) ++self->off_main_;
  }

  const std::thread::id main_ = std::this_thread::get_id();
  guint signal_;
  gulong hook_;
  mutable std::mutex mutex_;
  std::vector<GObject*> live_;
  std::size_t seen_ = 0;
  std::size_t ended_ = 0;
  std::size_t off_main_ = 0;
};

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
    auto audio = session_audio::Server::create([this] { return root() / "store"; }, std::string(page_scheme::kOrigin));
    ASSERT_TRUE(audio) << audio.error();
    audio_ = std::move(*audio);
    ShellOptions options;
    options.app_id = "com.parlix.pagewindowtest";
    options.window = page_window_options(*context, {audio_->origin(), audio_->base_url()});
    shell_ = std::make_unique<Shell>(options, dispatcher_, emitter_);
    ASSERT_EQ(shell_->register_instance(), Instance::primary);
    g_application_activate(G_APPLICATION(shell_->application()));
    ASSERT_NE(shell_->window(), nullptr);
    ASSERT_TRUE(pump_until("the page loaded", [&] { return !webkit_web_view_is_loading(view()); }));
  }

  void TearDown() override {
    // Registering started the application ("startup"), but it never runs, so nothing ends it
    // with the "shutdown" that g_application_run would: until then GTK keeps it alive, with its
    // object and name on the bus, and the next test's application of the same id fails to
    // register.
    if (shell_ && g_application_get_is_registered(G_APPLICATION(shell_->application())))
      g_signal_emit_by_name(shell_->application(), "shutdown");
    if (shell_ && shell_->window()) clear_page_storage();
    // The command tasks first, as the application waits for them: one still running answers
    // through the shell's queue and window.
    pool_.reset();
    shell_.reset();
    audio_.reset();
    TempHome::TearDown();
  }

  // The page keeps its storage (the onboarding mark among it) under the user's data folder,
  // which GLib reads once a process, so every test's window would find what the one before
  // left there.
  void clear_page_storage() {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view()));
    auto cleared = std::make_shared<bool>(false);
    webkit_website_data_manager_clear(
        data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer done) {
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
          auto* flag = static_cast<std::shared_ptr<bool>*>(done);
          **flag = true;
          delete flag;
        },
        new std::shared_ptr<bool>(cleared));
    EXPECT_TRUE(pump_until("the page's storage cleared", [&] { return *cleared; }));
  }

  // Answers the library's commands as the core does, from library_ (newest first), without a
  // filter: the list's shape (sessions per day), a range of rows and one row. Counts each call.
  void serve_library() {
    const auto count = [this](const std::string& cmd) {
      const std::lock_guard lock(library_mutex_);
      ++asked_[cmd];
    };
    ASSERT_TRUE(dispatcher_.add("get_sessions", [this, count](const CommandArgs&) -> CommandResult {
      count("get_sessions");
      const std::lock_guard lock(library_mutex_);
      return Json(library_);
    }));
    ASSERT_TRUE(dispatcher_.add("get_session_shape", [this, count](const CommandArgs&) -> CommandResult {
      count("get_session_shape");
      const std::lock_guard lock(library_mutex_);
      Json days = Json::array();
      for (const auto& s : library_) {
        const std::string day = s["started_at"].get<std::string>().substr(0, 10);
        if (!days.empty() && days.back()["day"] == day)
          days.back()["count"] = days.back()["count"].get<int>() + 1;
        else
          days.push_back({{"day", day}, {"count", 1}});
      }
      return Json{{"generation", generation_}, {"total", library_.size()}, {"days", days}};
    }));
    ASSERT_TRUE(dispatcher_.add("get_session_rows", [this, count](const CommandArgs& a) -> CommandResult {
      count("get_session_rows");
      const std::lock_guard lock(library_mutex_);
      const std::size_t offset = std::min<std::size_t>(a.u32("offset").value_or(0), library_.size());
      const std::size_t end = std::min<std::size_t>(offset + a.u32("limit").value_or(100), library_.size());
      Json rows = Json::array();
      for (std::size_t i = offset; i < end; ++i) rows.push_back(library_[i]);
      return Json{{"generation", generation_}, {"rows", rows}, {"more", end < library_.size()}};
    }));
    ASSERT_TRUE(dispatcher_.add("get_session_row", [this, count](const CommandArgs& a) -> CommandResult {
      count("get_session_row");
      const std::lock_guard lock(library_mutex_);
      const std::string id = a.text("id").value_or("");
      for (const auto& s : library_)
        if (s["id"] == id) return s;
      return nullptr;
    }));
  }

  // The library's commands asked so far, for a failure's message.
  std::string asked() {
    const std::lock_guard lock(library_mutex_);
    std::string out;
    for (const auto& [cmd, n] : asked_) out += fmt::format("{} {}; ", cmd, n);
    return out;
  }

  WebKitWebView* view() { return shell_->window()->web_view(); }
  Json js(const std::string& body) { return parlix::testing::run_js(view(), body); }
  std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>(2);
  CommandDispatcher dispatcher_{*pool_};
  EventEmitter emitter_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<session_audio::Server> audio_;
  fs::path audio_file_;
  std::mutex library_mutex_;
  std::vector<Json> library_;
  std::map<std::string, int> asked_;
  int generation_ = 1;
  Json renamed_;
};

TEST_F(PageWindowIt, EmbeddedPageRunsUnderItsPolicyAndReachesTheCore) {
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "parlix://localhost/");
  EXPECT_EQ(js("return document.title;"), "Parlix");
  // The page's one module script ran under the policy, which still blocks inline script.
  ASSERT_TRUE(pump_until("the page's root",
                         [&] { return js("return document.querySelector('#app .root') !== null;") == true; }));
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               " document.head.append(s); return window.__inline === 1;"),
            false);

  const std::string post = "const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m));";
  EXPECT_EQ(js(post + "return JSON.parse(await post({ shell: 'app.version', args: {} }));"), PARLIX_VERSION);
  EXPECT_EQ(
      js(post + "return await post({ shell: 'process.exec', args: {} }).then(() => 'resolved', (e) => e.message);"),
      "shell operation process.exec not allowed");

  // A command round trip over the window's bridge.
  EXPECT_EQ(js(post + "return JSON.parse(await post({ cmd: 'get_storage_path', args: {} }));"), "/store");

  // An event from a worker thread reaches the page's own listener of it (which logs it), through
  // the page's bookkeeping of what it listens to.
  ASSERT_TRUE(pump_until("the page ready", [&] {
    return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true;
  }));
  js("window.__seen = ''; const log = console.log;"
     " console.log = (...a) => { if (a[0] === '[debug]') window.__seen = a[1]; log(...a); }; return true;");
  std::thread([this] { emitter_.emit("debug", "hello from the core"); }).join();
  ASSERT_TRUE(
      pump_until("the core's event in the page", [&] { return js("return window.__seen;") == "hello from the core"; }));
}

// Commands answered on the pool's threads, many at once, while the page reloads again and again:
// every reply is sent and its context let go on the main thread, after which the new document's
// commands are answered as before.
TEST_F(PageWindowIt, RepliesFromWorkersAcrossReloadsEndOnTheMainThread) {
  ReplyContexts contexts;
  const std::string post = "const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m));";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    js(post + "for (let i = 0; i < 50; i++) post({ cmd: 'get_storage_path', args: {} }); return true;");
    webkit_web_view_reload(view());
    ASSERT_TRUE(pump_until("the page reloaded", [&] { return !webkit_web_view_is_loading(view()); }));
  }
  EXPECT_EQ(js(post + "return JSON.parse(await post({ cmd: 'get_storage_path', args: {} }));"), "/store");
  ASSERT_TRUE(pump_until("every reply's context let go", [&] { return contexts.live() == 0; }))
      << contexts.live() << " of the contexts of " << contexts.seen_count() << " messages held";
  const auto [ended, off_main] = contexts.ends();
  EXPECT_GT(ended, 0U);
  EXPECT_EQ(off_main, 0U) << "of " << ended << " contexts";
}

// A long library in the window: the page asks for its shape and the rows it shows, a jump to
// the end asks for the last rows, and a rename reads its one row again; nothing asks for the
// whole list.
TEST_F(PageWindowIt, TheLibraryIsAskedForWhatTheListShows) {
  library_.resize(5000);
  // 25 days of 200, newest first.
  for (std::size_t i = 0; i < library_.size(); ++i) {
    const int minutes = 1200 - static_cast<int>(i % 200);
    const std::string started =
        fmt::format("2025-03-{:02}T{:02}:{:02}:00", 28 - static_cast<int>(i / 200), minutes / 60, minutes % 60);
    library_[i] = {{"id", fmt::format("{}_{}", started, i)},
                   {"title", fmt::format("Gesprek {}", i)},
                   {"started_at", started},
                   {"duration_seconds", 60},
                   {"audio_file", ""},
                   {"source", "upload"},
                   {"text", "hallo"}};
  }
  serve_library();
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the first row", [&] {
    return js("return document.querySelector('.session-item .title')?.textContent ?? null;") == "Gesprek 0";
  }));
  ASSERT_TRUE(pump_until("the list counted", [&] {
    const Json height = js("return document.querySelector('.sessions-view').scrollHeight;");
    return height.is_number() && height.get<double>() > 5000.0 * 40;
  }));
  js("const v = document.querySelector('.sessions-view'); v.scrollTop = v.scrollHeight; return true;");
  ASSERT_TRUE(pump_until("the last row", [&] {
    return js("return [...document.querySelectorAll('.session-item .title')].some((t) => t.textContent === "
              "'Gesprek 4999');") == true;
  }));

  // The row on screen is renamed in the core, which says so, once the page listens.
  ASSERT_TRUE(pump_until("the page ready", [&] {
    return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true;
  }));
  {
    const std::lock_guard lock(library_mutex_);
    const std::string old_id = library_[4998]["id"];
    library_[4998]["id"] = old_id + "-B";
    library_[4998]["title"] = "Hernoemd";
    renamed_ = Json{{"old_id", old_id}, {"id", old_id + "-B"}};
  }
  std::thread([this] { emitter_.emit("session-renamed", renamed_); }).join();
  ASSERT_TRUE(pump_until("the new title", [&] {
    return js("return [...document.querySelectorAll('.session-item .title')].some((t) => t.textContent === "
              "'Hernoemd');") == true;
  })) << asked();
  const std::lock_guard lock(library_mutex_);
  EXPECT_EQ(asked_["get_sessions"], 0);
  EXPECT_EQ(asked_["get_session_row"], 1);
  EXPECT_GE(asked_["get_session_rows"], 2) << "the first rows, then the last";
  EXPECT_LE(asked_["get_session_rows"], 6) << "the pages near the screen, not the whole list";
}

TEST_F(PageWindowIt, PageReachesSessionAudioOnlyThroughItsServer) {
  ASSERT_TRUE(pump_until("the page's root",
                         [&] { return js("return document.querySelector('#app .root') !== null;") == true; }));
  // The same server on another port would answer the page, but the policy does not name it.
  auto other = session_audio::Server::create([this] { return root() / "store"; }, std::string(page_scheme::kOrigin));
  ASSERT_TRUE(other);
  const std::string other_url = (*other)->base_url() + text::percent_encode(audio_file_.string());
  const Json out = js(R"JS(
    const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m)).then(JSON.parse);
    const url = await post({ shell: 'path.convert_file_src', args: { path: )JS" +
                      Json(audio_file_.string()).dump() + R"JS(, scheme: 'audiostream' } });
    const res = await fetch(url);
    const other = await fetch()JS" +
                      Json(other_url).dump() + R"JS().then(() => 'fetched', () => 'blocked');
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
  library_ = {{{"id", "2024-01-01_10-00-00_Gesprek"},
               {"title", "Gesprek"},
               {"started_at", "2024-01-01T10:00:00"},
               {"duration_seconds", 1},
               {"audio_file", name},
               {"source", "recording"},
               {"text", "hallo"}}};
  serve_library();
  ASSERT_TRUE(dispatcher_.add("get_audio_url", [this, name](const CommandArgs& a) -> CommandResult {
    if (a.text("path").value_or("") != "/store/" + name) return std::unexpected(std::string("Access denied"));
    return session_audio::file_url(audio_->base_url(), audio_file_.string());
  }));
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the session's row", [&] {
    return js("return document.querySelector('.session-item .title') !== null;") == true;
  }));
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
  ASSERT_TRUE(pump_until("the audio's metadata or error", [&] { return !js("return window.__loaded;").is_null(); }));
  const Json loaded = js("return window.__loaded;");
  // The media stack read the stream's header from the server (the duration of a stream without
  // a length header may still be unknown then).
  ASSERT_TRUE(loaded.is_number()) << loaded.dump();
  EXPECT_GE(loaded.get<int>(), 1) << "HAVE_METADATA";
  EXPECT_TRUE(js("return window.__src;").get<std::string>().starts_with(audio_->base_url()));
}

// A file dragged from another window and dropped on the page: the shell takes the drop and the
// page hears the file's path (a real XDND drag under Xvfb, driven by xdotool).
TEST_F(PageWindowIt, AFileDroppedOnThePageReachesItAsThePathOfTheFile) {
  ASSERT_EQ(std::system("command -v xdotool > /dev/null"), 0) << "xdotool is needed";
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the page ready", [&] {
    return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true;
  }));
  js("window.__over = false; window.addEventListener('dragover', () => (window.__over = true)); return true;");

  // What reaches the page's event sink.
  struct Dropped final : PageSink {
    bool listens(std::string_view event) const override { return event == "file-dropped"; }
    void deliver(std::string_view, std::shared_ptr<const std::string> payload) override {
      std::lock_guard lock(mutex);
      got = *payload;
    }
    std::string get() {
      std::lock_guard lock(mutex);
      return got;
    }
    std::mutex mutex;
    std::string got;
  };
  auto dropped = std::make_shared<Dropped>();
  emitter_.add_sink(dropped);

  const fs::path file = write_file("Music/interview 2.wav", "RIFF");
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* handle = gtk_event_box_new();
  gtk_widget_set_size_request(handle, 100, 100);
  gtk_container_add(GTK_CONTAINER(source), handle);
  static const GtkTargetEntry kUriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
  const DataGet give_uri = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uri), uri);
  GtkWindow* main = shell_->window()->gtk_window();
  gtk_window_move(main, 0, 0);
  gtk_window_move(GTK_WINDOW(source), 1000, 0);
  gtk_widget_show_all(source);
  shell_->window()->show_and_focus();
  ASSERT_TRUE(pump_until("both windows on screen",
                         [&] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(GTK_WIDGET(main)); }));

  // Pick the file up, carry it over the page, let go: each step once the last has shown.
  auto xdotool = [](std::string steps) {
    return std::thread([command = "xdotool " + steps] { EXPECT_EQ(std::system(command.c_str()), 0); });
  };
  bool began = false;
  using DragBegin = void (*)(GtkWidget*, GdkDragContext*, gpointer);
  const DragBegin note_begin = [](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; };
  g_signal_connect(handle, "drag-begin", G_CALLBACK(note_begin), &began);
  xdotool("mousemove 1050 50 mousedown 1 mousemove 1040 55 mousemove 1030 60").join();
  const auto picked = pump_until("the drag begun", [&] { return began; });
  // The drop target hears of the drag at a motion over it: move on until the page has seen one.
  int x = 400;
  const auto over = picked ? testing::wait_until(
                                 "the page seeing the drag", [&] { return js("return window.__over;") == true; },
                                 [&] {
                                   xdotool("mousemove " + std::to_string(x) + " 300").join();
                                   x = x < 440 ? x + 10 : 400;
                                   pump_for(std::chrono::milliseconds(500));
                                 })
                           : ::testing::AssertionFailure() << "no drag";
  auto arrived = ::testing::AssertionFailure() << "no drop";
  if (over) {
    xdotool("mouseup 1").join();
    arrived = pump_until("the dropped path at the sink", [&] { return !dropped->get().empty(); });
  } else {
    xdotool("mouseup 1").join();
  }
  emitter_.remove_sink(dropped.get());
  gtk_widget_destroy(source);
  g_free(uri);
  ASSERT_TRUE(picked);
  ASSERT_TRUE(over);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(dropped->get(), Json(file.string()).dump());
}

// What the web view painted, as an image the test can read pixels from.
struct Snapshot {
  cairo_surface_t* surface = nullptr;
  explicit Snapshot(cairo_surface_t* taken) : surface(taken) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (surface) cairo_surface_destroy(surface);
  }
  // One pixel as 0xAARRGGBB, in the page's own pixels.
  std::uint32_t argb(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  // Relative luminance (0 black, 1 white) of one pixel.
  double luminance(int x, int y) const {
    const std::uint32_t argb = this->argb(x, y);
    auto channel = [](std::uint32_t v) {
      const double c = v / 255.0;
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((argb >> 16) & 0xff) + 0.7152 * channel((argb >> 8) & 0xff) + 0.0722 * channel(argb & 0xff);
  }
};

Snapshot take_snapshot(WebKitWebView* view) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        out->done = true;
      },
      &outcome);
  EXPECT_TRUE(pump_until("the snapshot", [&] { return outcome.done; }));
  if (outcome.surface) cairo_surface_flush(outcome.surface);
  return Snapshot{outcome.surface};
}

// Each drop-down of Settings as the web view paints it, in the dark and the light theme: its box
// is dark or light with the page and its text stands out of it (the web view paints native
// controls in its own light look unless the page says which scheme it is in).
TEST_F(PageWindowIt, DropDownsFollowThePageTheme) {
  std::string theme = "dark";
  ASSERT_TRUE(dispatcher_.add("get_settings", [&theme](const CommandArgs&) -> CommandResult {
    return Json{{"theme", theme}, {"language", "en"}};
  }));
  for (const std::string scheme : {"dark", "light"}) {
    SCOPED_TRACE(scheme);
    theme = scheme;
    js("localStorage.setItem('kem-onboarded', '1'); return true;");
    webkit_web_view_reload(view());
    ASSERT_TRUE(pump_until("the page in its theme with the sidebar", [&] {
      return js("return document.documentElement.dataset.theme === " + Json(scheme).dump() +
                " && !!document.querySelector('.item[data-view=\"settings\"]');") == true;
    }));
    js("document.querySelector('.item[data-view=\"settings\"]').click(); return true;");
    ASSERT_TRUE(pump_until("the settings view's selects", [&] {
      return js("return document.querySelectorAll('.settings select').length >= 2;") == true;
    }));
    // The theme's own transition has ended before the picture is taken.
    ASSERT_TRUE(pump_until("the theme's transition ended",
                           [&] { return js("return document.getAnimations().length === 0;") == true; }));
    const Json count = js("return document.querySelectorAll('.settings select').length;");
    ASSERT_GE(count.get<int>(), 4) << "microphone, language and the vendors' drop-downs";
    for (int i = 0; i < count.get<int>(); ++i) {
      const Json box = js("const s = document.querySelectorAll('.settings select')[" + std::to_string(i) + "];" + R"JS(
        s.scrollIntoView({ block: 'center' });
        const r = s.getBoundingClientRect();
        return { name: s.getAttribute('aria-label'), x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
      )JS");
      SCOPED_TRACE(box.dump());
      ASSERT_TRUE(box.is_object());
      const Snapshot picture = take_snapshot(view());
      ASSERT_NE(picture.surface, nullptr);
      // Inside the border, left of the arrow: the box and its text.
      std::vector<double> inside;
      for (int y = box["y"].get<int>() + 3; y < box["y"].get<int>() + box["h"].get<int>() - 3; ++y)
        for (int x = box["x"].get<int>() + 3; x < box["x"].get<int>() + box["w"].get<int>() - 24; ++x)
          inside.push_back(picture.luminance(x, y));
      ASSERT_FALSE(inside.empty());
      std::sort(inside.begin(), inside.end());
      const double background = inside[inside.size() / 2];
      const double text =
          std::abs(inside.front() - background) > std::abs(inside.back() - background) ? inside.front() : inside.back();
      const double contrast = (std::max(background, text) + 0.05) / (std::min(background, text) + 0.05);
      if (scheme == "dark")
        EXPECT_LT(background, 0.2);
      else
        EXPECT_GT(background, 0.6);
      EXPECT_GE(contrast, 4.5) << "box " << background << ", text " << text;
    }
  }
}

// The theme "auto" in the real window follows the desktop's dark preference from its settings
// portal: dark from the start, then light and dark again as the desktop switches.
TEST_F(PageWindowIt, AutoThemeFollowsTheDesktopsDarkPreference) {
  testing::FakeSettingsPortal portal(1);
  ASSERT_TRUE(portal.owned());
  ASSERT_TRUE(dispatcher_.add("get_settings", [](const CommandArgs&) -> CommandResult {
    return Json{{"theme", "auto"}, {"language", "en"}};
  }));
  DarkPreference dark(platform::make_appearance_portal());
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  const auto shows = [&](const std::string& scheme) {
    const std::string dark_query = scheme == "dark" ? "true" : "false";
    return pump_until("the page " + scheme + " with the query agreeing", [&] {
      return js("return !!document.querySelector('#app .root') && document.documentElement.dataset.theme === " +
                Json(scheme).dump() + " && matchMedia('(prefers-color-scheme: dark)').matches === " + dark_query +
                ";") == true;
    });
  };
  ASSERT_TRUE(shows("dark")) << "from the start";
  portal.set(2);
  ASSERT_TRUE(shows("light")) << "once the desktop is";
  portal.set(1);
  ASSERT_TRUE(shows("dark")) << "again";
}

// Sessions that come into the library above the rows being read, or leave it, move nothing on
// screen: WebKitGTK has no scroll anchoring, so the page holds the row in view itself. The
// library is a long one of the fake core's, scrolled down into.
TEST_F(PageWindowIt, SessionsComingAndGoingAboveTheScreenLeaveTheRowInViewInPlace) {
  const auto session = [](const std::string& day, int hour, const std::string& title) {
    const std::string time = (hour < 10 ? "0" : "") + std::to_string(hour);
    return Json{{"id", day + "_" + time + "-00-00_" + title},
                {"title", title},
                {"started_at", day + "T" + time + ":00:00"},
                {"duration_seconds", 60},
                {"audio_file", ""},
                {"source", "upload"},
                {"text", "Over de planning van " + title + "."}};
  };
  for (int d = 0; d < 20; ++d) {
    const std::string day = "2024-03-" + std::to_string(30 - d);
    for (int i = 0; i < 5; ++i) library_.push_back(session(day, 17 - i, "Overleg" + std::to_string(d * 5 + i)));
  }
  serve_library();
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the first row",
                         [&] { return js("return document.querySelector('.session-item') !== null;") == true; }));
  // The first rows show before the rest of the list is read and the page listens to the core's
  // events: one emitted before would never reach it.
  ASSERT_TRUE(pump_until("the page ready", [&] {
    return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true;
  }));

  // Scrolled down: the row held is one well below the view's head.
  js("document.querySelector('.sessions-view').scrollTop = 2000; return true;");
  Json held;
  ASSERT_TRUE(pump_until("a row in the middle of the view", [&] {
    held = js(R"JS(
      const view = document.querySelector('.sessions-view');
      if (Math.abs(view.scrollTop - 2000) > 1) return null;
      const line = document.querySelector('.sessions-view .head').getBoundingClientRect().bottom + 100;
      const row = [...document.querySelectorAll('.session-item')].find(
        (r) => r.getBoundingClientRect().top >= line && r.getBoundingClientRect().bottom < view.getBoundingClientRect().bottom);
      return row ? row.dataset.sessionId : null;
    )JS");
    return held.is_string();
  }));
  const std::string where = "const row = document.querySelector('.session-item[data-session-id=" + held.dump() +
                            "]'); return row ? row.getBoundingClientRect().top - "
                            "document.querySelector('.sessions-view').getBoundingClientRect().top : null;";
  const Json place = js(where);
  ASSERT_TRUE(place.is_number()) << place.dump();
  const auto list_height = [&] {
    const Json height = js("return document.querySelector('.library')?.getBoundingClientRect().height ?? null;");
    return height.is_number() ? height.get<double>() : -1.0;
  };

  struct Step {
    const char* what;
    std::function<void(std::vector<Json>&)> change;
    const char* event;
    Json payload;
  };
  const Step steps[] = {
      {"a session of a new day saved",
       [&](std::vector<Json>& list) { list.insert(list.begin(), session("2024-03-31", 9, "Nieuw")); },
       "session-complete", Json{{"id", "2024-03-31_09-00-00_Nieuw"}, {"source", "upload"}}},
      {"a session of the newest day saved",
       [&](std::vector<Json>& list) { list.insert(list.begin(), session("2024-03-31", 10, "Later")); },
       "session-complete", Json{{"id", "2024-03-31_10-00-00_Later"}, {"source", "upload"}}},
      // A session saved, by when another copy had deleted two sessions above.
      {"two sessions gone above",
       [&](std::vector<Json>& list) {
         list.erase(list.begin() + 3, list.begin() + 5);
         list.insert(list.begin(), session("2024-03-31", 11, "Daarna"));
       },
       "session-complete", Json{{"id", "2024-03-31_11-00-00_Daarna"}, {"source", "upload"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const double before = list_height();
    {
      const std::lock_guard lock(library_mutex_);
      step.change(library_);
      ++generation_;
    }
    std::thread([&] { emitter_.emit(step.event, step.payload); }).join();
    ASSERT_TRUE(pump_until("the list reloaded", [&] { return list_height() != before; }));
    ASSERT_TRUE(pump_until("the row back in its place",
                           [&] {
                             const Json now = js(where);
                             return now.is_number() && std::abs(now.get<double>() - place.get<double>()) <= 1.5;
                           }))
        << held.dump() << " moved from " << place.dump() << " to " << js(where).dump();
  }
}

// Without a key the banner's button opens the settings on the key's field, far down the view: in
// the window's first size the field shows whole, not cut off at the view's bottom edge.
// A focused field or button of the sessions search and of a dialog as the web view paints it:
// the ring around it is the page's accent, and none of it WebKit's own blue.
TEST_F(PageWindowIt, FocusShowsInTheAccentInTheSearchAndTheDialogs) {
  library_ = {{{"id", "2024-01-01_10-00-00_Gesprek"},
               {"title", "Gesprek"},
               {"started_at", "2024-01-01T10:00:00"},
               {"duration_seconds", 60},
               {"audio_file", ""},
               {"source", "upload"},
               {"text", "Over de planning."}}};
  serve_library();
  js("localStorage.setItem('kem-onboarded', '1'); localStorage.setItem('coach:hidden:forever', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the row", [&] { return js("return !!document.querySelector('.session-item');") == true; }));
  struct Step {
    std::string what;
    std::string focus;  // a script that focuses the control and answers whether it did
  };
  const std::vector<Step> steps = {
      {"the search field", "const f = document.querySelector('.search input'); f.focus(); return f;"},
      {"the title dialog's field", R"JS(
        const frame = () => new Promise((done) => requestAnimationFrame(done));
        document.querySelector('.session-item .actions').click();
        await frame();
        [...document.querySelectorAll('.menu button')].find((b) => b.textContent.trim() === 'Edit title')?.click();
        await frame();
        return document.querySelector('[data-dialog="title"] input');
      )JS"},
      {"the title dialog's button", R"JS(
        const b = document.querySelector('[data-dialog="title"] .cancel'); b?.focus(); return b;
      )JS"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    js("const c = await (async () => { " + step.focus + " })(); window.__control = c; return !!c;");
    ASSERT_TRUE(pump_until("the control focused and drawn", [&] {
      return js("const c = window.__control; return !!c && document.activeElement === c && "
                "c.matches(':focus-visible')"
                " && document.getAnimations().length === 0;") == true;
    }));
    js("return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
    const Json box =
        js("const r = window.__control.getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top),"
           " w: Math.round(r.width), h: Math.round(r.height) };");
    const Snapshot picture = take_snapshot(view());
    ASSERT_NE(picture.surface, nullptr);
    // The band from 5 px outside the control's box to 2 px inside it: its border and any ring.
    const int x0 = box["x"].get<int>(), y0 = box["y"].get<int>();
    const int x1 = x0 + box["w"].get<int>(), y1 = y0 + box["h"].get<int>();
    const int width = cairo_image_surface_get_width(picture.surface);
    const int height = cairo_image_surface_get_height(picture.surface);
    int accent = 0;
    int blue = 0;
    for (int y = std::max(0, y0 - 5); y < std::min(height, y1 + 5); ++y)
      for (int x = std::max(0, x0 - 5); x < std::min(width, x1 + 5); ++x) {
        if (x >= x0 + 2 && x < x1 - 2 && y >= y0 + 2 && y < y1 - 2) continue;
        const std::uint32_t p = picture.argb(x, y);
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (r > b + 80 && r > g + 40) ++accent;
        if (b > r + 60 && b > g + 20) ++blue;
      }
    EXPECT_EQ(blue, 0) << "pixels of a blue ring around " << box.dump();
    EXPECT_GT(accent, 0) << "no accent around " << box.dump();
  }
}

TEST_F(PageWindowIt, TheMissingKeyBannerOpensTheKeyFieldWholeInView) {
  ASSERT_TRUE(dispatcher_.add("smoke_test_pipeline", [](const CommandArgs&) -> CommandResult {
    return std::unexpected(std::string("No speech-to-text credentials are stored"));
  }));
  ASSERT_TRUE(dispatcher_.add("get_settings", [](const CommandArgs&) -> CommandResult {
    return Json{{"transcription_vendor", "groq"}, {"language", "en"}};
  }));
  js("localStorage.setItem('kem-onboarded', '1'); return true;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(pump_until("the page ready", [&] {
    return js("return document.querySelector('#app .root[data-ready=\"true\"]') !== null;") == true;
  }));
  ASSERT_TRUE(pump_until("the banner's button", [&] {
    return js("const b = document.querySelector('.setup-banner [data-action=\"enter-key\"]');"
              " if (b) b.click(); return b !== null;") == true;
  }));
  ASSERT_TRUE(pump_until("the key field focused", [&] {
    return js("return document.activeElement?.matches('[data-setting=\"key-groq\"] input') ?? false;") == true;
  }));
  const std::string inside = R"JS(
    const field = document.activeElement.getBoundingClientRect();
    const view = document.querySelector('[data-view-region="settings"] .body').getBoundingClientRect();
    return field.top >= view.top && field.bottom <= view.bottom ? 'inside'
        : `field ${field.top}..${field.bottom}, view ${view.top}..${view.bottom}, window ${innerWidth}x${innerHeight}`;
  )JS";
  EXPECT_EQ(js(inside), "inside");
}

}  // namespace
}  // namespace parlix::app::gtk
