// The GTK shell against a real WebKitGTK web view under Xvfb and a private session bus, with a
// small page of its own served on the parlix scheme.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/gtk/shell.h"
#include "base/try.h"
#include "platform/linux/desktop/gtk_file_chooser.h"
#include "support/read_file.h"
#include "support/temp_home.h"
#include "support/web_view_js.h"

namespace parlix::app::gtk {
namespace {

namespace fs = std::filesystem;
using json::Json;

// `listen` stores its callback before it posts, so an event that comes at once finds it. `invoke`
// parses the JSON text of an answer and rethrows a failure as its bare message, which lets a test
// compare error texts directly. `ready` resolves only after the four `listen` posts were answered.
// A `ping` makes the page call `delete_session` with the payload as the id.
constexpr std::string_view kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head><body><script>
// The least a page does over the shell's pipe: post messages, keep its listeners.
const post = (m) => window.webkit.messageHandlers.parlix.postMessage(JSON.stringify(m));
const listeners = new Map();
__parlix.receive((name, payload) => listeners.get(name)?.(JSON.parse(payload)));
window.invoke = (cmd, args = {}) => {
  const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  return post(bytes ? { cmd, bytes: true } : { cmd, args }).then(JSON.parse, (e) => { throw e.message; });
};
window.listen = (name, callback) => { listeners.set(name, callback); return post({ listen: name }); };
window.ticks = [];
window.seen = [];
window.ready = (async () => {
  await listen('tick', (payload) => window.ticks.push(payload));
  await listen('recording-time', (payload) => window.seen.push('time ' + payload));
  await listen('mic-level', (payload) => window.seen.push('level ' + payload));
  await listen('ping', async (payload) => {
    window.pong = await invoke('delete_session', { id: payload });
  });
  return true;
})();
</script></body></html>
)HTML";

// Answers any path of the scheme with the same page. The stream borrows the bytes of `kTestPage`
// without copying or freeing them, which works because they live as long as the program. The
// request holds its own reference to the stream, so ours is dropped at the end.
void serve_test_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kTestPage.data(), kTestPage.size(), nullptr);
  webkit_uri_scheme_request_finish(request, stream, kTestPage.size(), "text/html");
  g_object_unref(stream);
}

// What the commands of the test saw, shared with the pool threads.
struct Seen {
  // Guards the fields below: commands write them while the test's thread may be reading.
  std::mutex mutex;
  std::vector<std::string> deleted;
  // Stands for no thread until `notify_system` has run, so it cannot match the main thread by
  // accident.
  std::thread::id notify_thread;
};

// One shell and one loaded page serve the whole suite, so what a test leaves in the page or the
// window is there for the next one. Tests therefore empty `window.ticks` and `window.seen` and set
// the window's visibility themselves before relying on them.
class ShellIt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!services_present()) return;
    // WebKit's sandbox needs user namespaces, which a root test container does not give.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // `mkdtemp` writes the real name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/parlix-shell-it-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    state_home_ = dir;
    ::setenv("XDG_STATE_HOME", dir, 1);

    pool_ = new TaskPool(8);
    dispatcher_ = new CommandDispatcher(*pool_);
    emitter_ = new EventEmitter;
    seen_ = new Seen;
    // Comes after `dispatcher_` and `seen_` are made: the first takes the commands, the second is
    // written when they run.
    register_commands();

    ShellOptions options;
    // The scheme has to be known to the context before `start_uri` is loaded, or nothing would
    // answer that address. Marking it secure gives the page the web features that are kept for
    // secure origins.
    options.window.prepare_context = [](WebKitWebContext* context) {
      webkit_web_context_register_uri_scheme(context, "parlix", serve_test_page, nullptr, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "parlix");
    };
    options.window.start_uri = "parlix://localhost/index.html";
    shell_ = new Shell(options, *dispatcher_, *emitter_);
    // Only the primary instance opens a window here; a second one would pass its activation on to
    // the process that holds the name.
    ASSERT_EQ(shell_->register_instance(), Instance::primary);
    g_application_activate(G_APPLICATION(shell_->application()));
    ASSERT_NE(shell_->window(), nullptr);
    ASSERT_TRUE(
        pump_until("the page loaded", [] { return !webkit_web_view_is_loading(shell_->window()->web_view()); }));
    // A loaded page may still be waiting for its `listen` calls to be answered. Events emitted
    // before that could be missed, so the suite starts only once `ready` has resolved.
    ASSERT_EQ(run_js("return await window.ready;"), Json(true));
  }

  // Also runs when set-up returned early. The pointers are then null, which `delete` accepts, and
  // the empty `state_home_` keeps `remove_all` from being called.
  static void TearDownTestSuite() {
    // Gives up the application's bus name now, for the tests that launch the real executable.
    if (shell_)
      g_dbus_connection_close_sync(g_application_get_dbus_connection(G_APPLICATION(shell_->application())), nullptr,
                                   nullptr);
    // The command tasks first, as the application waits for them: a task still running (a test
    // may end on what a command did, before its answer is sent) answers through the shell's
    // queue and window, so those must outlive it.
    delete pool_;
    // Goes before the dispatcher and the emitter, which it was built on.
    delete shell_;
    delete dispatcher_;
    delete emitter_;
    delete seen_;
    if (!state_home_.empty()) fs::remove_all(state_home_);
  }

  void SetUp() override {
    // Asked first because set-up leaves `shell_` null without the services. A null `shell_` after
    // this check means that set-up itself broke off.
    PARLIX_REQUIRE_SERVICE(services_present(), "X display and session bus");
    ASSERT_NE(shell_, nullptr);
  }

  // Looks only at the environment; it does not try to connect to either service.
  static bool services_present() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

  static void register_commands() {
    // `ASSERT_TRUE` returns from this lambda alone, so a refused command is reported and the
    // remaining ones are still added.
    const auto ok = [](bool added) { ASSERT_TRUE(added); };
    ok(dispatcher_->add("get_storage_path", [](const CommandArgs&) -> CommandResult { return "/store"; }));
    // Each `TRY` returns the argument's error as the command's own, and `id` is read first. If
    // both keys are unusable, the error therefore names `id`.
    ok(dispatcher_->add("rename_session", [](const CommandArgs& a) -> CommandResult {
      auto id = TRY(a.text("id"));
      auto title = TRY(a.text("newTitle"));
      return Json{{"id", id + "-" + title}};
    }));
    // The text mixes quotes, a backtick, a backslash and a closing script tag, which would break
    // or change if it were pasted into script source instead of being passed as data.
    ok(dispatcher_->add("search_sessions", [](const CommandArgs&) -> CommandResult {
      return std::unexpected(std::string("Suche „x“ fehlgeschlagen: `a` \"b\" \\ </script>"));
    }));
    ok(dispatcher_->add("delete_session", [](const CommandArgs& a) -> CommandResult {
      auto id = TRY(a.text("id"));
      std::lock_guard lock(seen_->mutex);
      seen_->deleted.push_back(id);
      return nullptr;
    }));
    ok(dispatcher_->add("notify_system", [](const CommandArgs&) -> CommandResult {
      std::lock_guard lock(seen_->mutex);
      seen_->notify_thread = std::this_thread::get_id();
      return nullptr;
    }));
  }

  static ::testing::AssertionResult pump_until(std::string_view what, const std::function<bool()>& done) {
    return testing::pump_until(what, done);
  }
  static Json run_js(const std::string& body) { return testing::run_js(shell_->window()->web_view(), body); }

  // Returns a copy made under the lock, so the caller can compare it while commands go on adding
  // ids.
  static std::vector<std::string> deleted() {
    std::lock_guard lock(seen_->mutex);
    return seen_->deleted;
  }

  static inline TaskPool* pool_ = nullptr;
  static inline CommandDispatcher* dispatcher_ = nullptr;
  static inline EventEmitter* emitter_ = nullptr;
  static inline Seen* seen_ = nullptr;
  static inline Shell* shell_ = nullptr;
  static inline fs::path state_home_;
};

TEST_F(ShellIt, CommandsRoundTripWithExactErrorTexts) {
  // `failure` yields the error text, or 'resolved' if the command succeeded, so a command that
  // wrongly succeeds fails the comparison below instead of passing unnoticed.
  const Json out = run_js(R"JS(
    const out = {};
    const failure = async (cmd, args) => { try { await invoke(cmd, args); return 'resolved'; } catch (e) { return e; } };
    out.path = await invoke('get_storage_path');
    out.renamed = await invoke('rename_session', { id: 'a', newTitle: 'b', extra: 1 });
    out.error = await failure('search_sessions', { query: 'x' });
    out.missing = await failure('rename_session', { id: 'a' });
    out.wrongType = await failure('rename_session', { id: 5, newTitle: 'b' });
    out.unknown = await failure('get_sessions');
    out.caseDiffers = await failure('Get_storage_path');
    out.bytes = await failure('rename_session', new Uint8Array([1, 2]));
    out.sync = await invoke('notify_system', { title: 't', body: 'b' });
    return out;
  )JS");
  EXPECT_EQ(out["path"], "/store");
  // The surplus key `extra` is ignored, and "a" and "b" come back joined as "a-b".
  EXPECT_EQ(out["renamed"], (Json{{"id", "a-b"}}));
  EXPECT_EQ(out["error"], "Suche „x“ fehlgeschlagen: `a` \"b\" \\ </script>");
  EXPECT_EQ(
      out["missing"],
      "invalid args `newTitle` for command `rename_session`: command rename_session missing required key newTitle");
  EXPECT_EQ(out["wrongType"],
            "invalid args `id` for command `rename_session`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(out["unknown"], "Command get_sessions not found");
  EXPECT_EQ(out["caseDiffers"], "Command Get_storage_path not found");
  // A bytes payload has no keys at all, so the command already stops at `id`, the first one it
  // reads.
  EXPECT_EQ(out["bytes"],
            "invalid args `id` for command `rename_session`: command rename_session expected a value for key id but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(out["sync"], Json(nullptr));
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->notify_thread, std::this_thread::get_id()) << "calling-thread commands run on the main thread";
}

TEST_F(ShellIt, EventsFromAWorkerThreadArriveInOrderAsData) {
  // The page is shared, so ticks from other tests must not count towards the total awaited below.
  ASSERT_EQ(run_js("window.ticks = []; return true;"), Json(true));
  // Holds what could end a script or a string literal: a closing tag, all three quote characters,
  // a template expression, a backslash, a newline and the line separator U+2028. The lone byte
  // 0xff is not valid UTF-8 and must arrive as U+FFFD without losing the event.
  const std::string tricky = "</script>\"'`${alert(1)}\\\n\u2028 bad \xff";
  constexpr int kCount = 300;
  // The thread is joined before the main loop turns again, so `emit` must return without waiting
  // for the main thread; otherwise this would hang.
  std::thread([&] {
    for (int i = 0; i < kCount; ++i) emitter_->emit("tick", i == 7 ? Json(tricky) : Json{{"n", i}});
    // The page has no listener of this name, and its ticks must come through unaffected.
    emitter_->emit("not-listened", 1);
  }).join();
  ASSERT_TRUE(
      pump_until("every tick in the page", [&] { return run_js("return window.ticks.length;") == Json(kCount); }));
  const Json ticks = run_js("return window.ticks;");
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    if (i == 7)
      EXPECT_EQ(ticks[i], "</script>\"'`${alert(1)}\\\n\u2028 bad \uFFFD");
    else
      EXPECT_EQ(ticks[i], (Json{{"n", i}}));
  }
}

TEST_F(ShellIt, HiddenWindowStillAnswersAnEventWithACommand) {
  shell_->window()->hide();
  EXPECT_FALSE(shell_->window()->visible());
  EXPECT_FALSE(shell_->main_window_focused());
  // The way round: the event reaches the hidden page, its `ping` listener invokes `delete_session`
  // with "s-42", and the command records that id. No other test deletes anything, so the list must
  // hold exactly this one entry.
  std::thread([] { emitter_->emit("ping", "s-42"); }).join();
  ASSERT_TRUE(pump_until("the delete at the core", [] { return deleted() == std::vector<std::string>{"s-42"}; }));
}

TEST_F(ShellIt, LevelAndClockWaitForAHiddenWindowAndCatchUpOnShow) {
  // Hidden during a recording, and a recording started while hidden: nothing of the level or
  // the clock reaches the page until it is shown, then the clock's last second comes at once,
  // before what follows.
  struct Case {
    const char* name;
    bool emit_before_hiding;
    std::vector<std::string> seen;
  };
  // In the first case "time 1" and "level 0.5" arrive while the window is shown. Of time 2, level
  // 0.75 and time 3, sent while it is hidden, only "time 3" comes on showing: the older second is
  // replaced and the level is dropped. Level 0.25 and time 4 then arrive as usual. The second case
  // is the same without the first two.
  const Case cases[] = {
      {"hidden during a recording", true, {"time 1", "level 0.5", "time 3", "level 0.25", "time 4"}},
      {"started while hidden", false, {"time 3", "level 0.25", "time 4"}},
  };
  // Waits for exactly one tick, so `window.ticks` has to be empty before each call; that is why
  // the callers reset it in between.
  const auto emit = [](std::vector<std::pair<std::string, Json>> events) {
    std::thread([&] {
      for (const auto& [name, payload] : events) emitter_->emit(name, payload);
      emitter_->emit("tick", 0);
    }).join();
    // The tick is never held back: once it is in, everything before it was handed on or held.
    return pump_until("the tick after the events", [] { return run_js("return window.ticks.length;") == Json(1); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->window()->show_and_focus();
    ASSERT_TRUE(pump_until("the page seen", [] { return shell_->window()->page_seen(); }));
    ASSERT_EQ(run_js("window.seen = []; window.ticks = []; return true;"), Json(true));
    if (c.emit_before_hiding) {
      ASSERT_TRUE(emit({{"recording-time", 1}, {"mic-level", 0.5}}));
      ASSERT_EQ(run_js("window.ticks = []; return true;"), Json(true));
    }
    shell_->window()->hide();
    // The events must not be sent before the page counts as unseen, or they would go straight
    // through and nothing would be held.
    ASSERT_TRUE(pump_until("the page unseen", [] { return !shell_->window()->page_seen(); }));
    ASSERT_TRUE(emit({{"recording-time", 2}, {"mic-level", 0.75}, {"recording-time", 3}}));
    ASSERT_EQ(run_js("window.ticks = []; return true;"), Json(true));
    shell_->window()->show_and_focus();
    // Waiting here puts the held second ahead of the new events, which is the order the case
    // expects.
    ASSERT_TRUE(pump_until("the page seen", [] { return shell_->window()->page_seen(); }));
    ASSERT_TRUE(emit({{"mic-level", 0.25}, {"recording-time", 4}}));
    std::vector<std::string> seen;
    for (const auto& s : run_js("return window.seen;")) seen.push_back(s.get<std::string>());
    EXPECT_EQ(seen, c.seen);
    ASSERT_EQ(run_js("window.ticks = []; return true;"), Json(true));
  }
}

TEST_F(ShellIt, CloseOnlyHidesAndExitRequestsAreRefused) {
  shell_->window()->show_and_focus();
  ASSERT_TRUE(pump_until("main shown", [] { return shell_->window()->visible(); }));
  // Asks the window to close as its close button would, instead of destroying it.
  gtk_window_close(shell_->window()->gtk_window());
  ASSERT_TRUE(pump_until("main hidden", [] { return !shell_->window()->visible(); }));
  EXPECT_EQ(run_js("return await invoke('get_storage_path');"), "/store") << "the page lives on";

  shell_->window()->show_and_focus();
  // A refused request still hides the window, which is why it was shown again just before. The
  // shell must not be quitting afterwards, since later tests go on using it.
  EXPECT_FALSE(shell_->request_exit());
  EXPECT_FALSE(shell_->window()->visible());
  EXPECT_FALSE(shell_->quitting());
}

TEST_F(ShellIt, WindowHasItsTitleAndSizes) {
  GtkWindow* window = shell_->window()->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(window), "Parlix");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 880);
  EXPECT_EQ(height, 620);
  // The size request is a minimum: the page cannot be squeezed below 500 by 400, whereas the
  // default size above is only what the window opens with.
  gtk_widget_get_size_request(GTK_WIDGET(shell_->window()->web_view()), &width, &height);
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 400);
}

// The file chooser asked for from a worker thread while `main` is on screen: the desktop's own
// chooser with the caller's title, modal to `main` (not a window of its own), and Escape
// answers "cancelled".
TEST_F(ShellIt, FileChooserIsModalToTheMainWindowAndEscapeCancelsIt) {
  // The title is how both the loop below and `xdotool` find the dialog, so no other window may
  // carry it.
  constexpr const char* kTitle = "Kies een opslagmap";
  shell_->window()->show_and_focus();
  ASSERT_TRUE(
      pump_until("main on screen", [] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window()->gtk_window())); }));
  auto chooser = platform::make_gtk_file_chooser(platform::post_to_default_main_context());
  // `choose_folder` returns the answer itself, so it runs on a worker while this thread keeps the
  // main loop turning for the dialog.
  auto answer = std::async(std::launch::async, [&] { return chooser->choose_folder({.prompt = kTitle, .start = {}}); });
  GtkWindow* dialog = nullptr;
  // A window may have no title, hence the null check. Being mapped means it is on screen, not
  // merely created. The list is ours to free, but the windows in it are not.
  ASSERT_TRUE(pump_until("the chooser on screen", [&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (title && std::string_view(title) == kTitle && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
        dialog = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return dialog != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(dialog), shell_->window()->gtk_window());
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  // `std::system` blocks until `xdotool` ends, and the dialog needs the main loop to handle the
  // key, so this too runs on another thread. The `^` and `$` match the whole title, `--sync` waits
  // for the window to appear, and `timeout` ends the wait after 120 seconds.
  auto escape = std::async(std::launch::async, [&] {
    return std::system(
        (std::string("timeout 120 xdotool search --sync --name '^") + kTitle + "$' windowfocus --sync %1 key Escape")
            .c_str());
  });
  // A wait of zero seconds only asks whether the answer is there, so the loop is never held up.
  ASSERT_TRUE(pump_until("the chooser's answer",
                         [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), platform::ChooserResult(std::nullopt));
  // Zero shows that the key was really sent; `timeout` would have given another status.
  EXPECT_EQ(escape.get(), 0);
  shell_->window()->hide();
}

TEST_F(ShellIt, NavigationOffTheOriginIsRefused) {
  run_js("window.location.href = 'https://example.invalid/'; return true;");
  // A refusal leaves nothing to wait for, so the navigation gets a second in which it could have
  // happened before the address is checked.
  testing::pump_for(std::chrono::seconds(1));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell_->window()->web_view())), "parlix://localhost/index.html");
}

TEST_F(ShellIt, SecondLaunchShowsMainExitsZeroAndLeavesTheLog) {
  shell_->window()->hide();
  // Lies below the `XDG_STATE_HOME` given in set-up, which the launched process inherits.
  const fs::path log = state_home_ / "Parlix/debug.log";
  fs::create_directories(log.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // second process starts.
  std::ofstream(log) << "[LOG] the running instance's log\n";

  // Goes up from the test's own executable: from `/b/tests/x` this gives `/b/parlix`.
  const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const std::string exe_text = exe.string();
  gchar* argv[] = {const_cast<gchar*>(exe_text.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // Without `G_SPAWN_DO_NOT_REAP_CHILD` GLib would collect the child itself, and the watch below
  // could not get its exit status.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
      << (error ? error->message : "");
  int status = -1;
  g_child_watch_add(
      pid, [](GPid, gint wait_status, gpointer out) { *static_cast<int*>(out) = wait_status; }, &status);
  // Pumping serves both sides: it delivers the child's exit to the watch and lets this instance
  // handle the request to show its window. The -1 stands until the watch has written the real
  // status.
  ASSERT_TRUE(pump_until("the second launch's exit", [&] { return status != -1; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pump_until("main shown", [] { return shell_->window()->visible(); }));
  EXPECT_EQ(testing::read_file(log), "[LOG] the running instance's log\n");
}

// Last: a termination signal ends the shell for real.
TEST_F(ShellIt, TerminationSignalQuitsForReal) {
  // GoogleTest runs the tests of a suite in the order they are written, so this also confirms that
  // none of the earlier ones made the shell quit.
  ASSERT_FALSE(shell_->quitting());
  ::raise(SIGTERM);
  EXPECT_TRUE(pump_until("the shell quitting", [] { return shell_->quitting(); }));
}

}  // namespace
}  // namespace parlix::app::gtk
