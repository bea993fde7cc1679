// The GTK dialogs under Xvfb, driven with xdotool: opened from a worker thread while a GTK main
// loop runs on its own thread, then cancelled or accepted by key presses. Each key goes only once
// the dialog shows what it waits for (on screen, with the keyboard, the typed text in its entry),
// as GTK reads it on its own thread: on a loaded machine GTK takes in the keys seconds after
// xdotool has sent them.
#include "platform/linux/gtk_file_chooser.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/eventually.h"
#include "support/gtk_main_thread.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {
namespace fs = std::filesystem;

// A key or focus step of xdotool: whether it took is read from the dialog afterwards, so its own
// status is not needed.
void xdotool_step(const std::string& command) { [[maybe_unused]] const int status = std::system(command.c_str()); }

class GtkFileChooserIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    // A dialog that went dead showed itself first by GTK's criticals: its location entry's
    // completion ran without a list to complete from.
    criticals_handler_ = g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, count_critical, &criticals_);
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
    chooser_ = make_gtk_file_chooser(post_to_default_main_context(), shutdown_.get_token());
  }
  void TearDown() override {
    gtk_.stop();
    if (criticals_handler_ != 0) g_log_remove_handler("Gtk", criticals_handler_);
    EXPECT_EQ(criticals_.load(), 0) << "GTK's criticals (above)";
    TempHome::TearDown();
  }

  static void count_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer count) {
    ++*static_cast<std::atomic<int>*>(count);
    g_log_default_handler(domain, level, message, nullptr);
  }

  // What the dialog titled `title` shows, read on the GTK thread, so a look comes after every
  // key event GTK had taken in before it.
  struct DialogState {
    bool on_screen = false;
    bool has_keyboard = false;
    // The text of the entry that has the dialog's focus, when an entry has it.
    std::optional<std::string> entry_text;
    // A completion GTK has put into the entry and not yet settled: a Return now would only
    // settle it.
    bool completing = false;

    std::string describe() const {
      return fmt::format("on screen: {}, keyboard: {}, entry: {}, completing: {}", on_screen, has_keyboard,
                         entry_text ? "\"" + *entry_text + "\"" : "none", completing);
    }
  };
  // Each look is kept, so a wait that runs out can say what the dialog showed last.
  DialogState dialog_state(const std::string& title) const {
    DialogState state = read_dialog(title);
    last_seen_ = state.describe();
    return state;
  }
  DialogState read_dialog(const std::string& title) const {
    return gtk_.run([title] {
      DialogState state;
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        // The entry's list of completions, drawn in a popup of its own.
        if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(window)))
          state.completing = true;
        if (g_strcmp0(gtk_window_get_title(window), title.c_str()) != 0 || !gtk_widget_get_mapped(GTK_WIDGET(window)))
          continue;
        state.on_screen = true;
        state.has_keyboard = gtk_window_is_active(window);
        GtkWidget* focus = gtk_window_get_focus(window);
        if (focus && GTK_IS_ENTRY(focus)) {
          state.entry_text = gtk_entry_get_text(GTK_ENTRY(focus));
          state.completing |= gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), nullptr, nullptr) != FALSE;
        }
      }
      g_list_free(windows);
      return state;
    });
  }

  // Returns once the timers GTK had set when this was called have run: the barrier is a GLib
  // timer of its own that runs out later than theirs, and GLib runs timers that are due in the
  // order they were set. A Return that follows the last typed key at once is taken by the
  // entry's completion, which waits a moment (about 100 ms) after a key before it looks; the
  // dialog then stays open. 500 ms leaves room for a toolkit that waits longer.
  static void after_pending_timers() {
    std::promise<void> done;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 500,
        [](gpointer data) -> gboolean {
          static_cast<std::promise<void>*>(data)->set_value();
          return G_SOURCE_REMOVE;
        },
        &done, nullptr);
    done.get_future().wait();
  }

  static bool answered(const std::future<ChooserResult>& answer, std::chrono::seconds within) {
    return answer.wait_for(within) == std::future_status::ready;
  }

  // The answer of a dialog opened on a worker thread. A test that ends before the dialog has
  // answered (a failed wait) closes it: Cancel on the dialog titled `title`, and the chooser's
  // shutdown for a dialog that never came, so the worker returns and the test fails at once
  // instead of waiting on it for ever.
  class Opened {
   public:
    Opened(GtkFileChooserIt& test, std::string title, std::function<ChooserResult()> open)
        : test_(test), title_(std::move(title)), answer_(std::async(std::launch::async, std::move(open))) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() {
      if (!answer_.valid() || answered(answer_, std::chrono::seconds(0))) return;
      test_.gtk_.run([this] { cancel_dialog(title_); });
      test_.shutdown_.request_stop();
      answer_.wait();
    }
    const std::future<ChooserResult>& future() const { return answer_; }
    ChooserResult get() { return answer_.get(); }

   private:
    GtkFileChooserIt& test_;
    std::string title_;
    std::future<ChooserResult> answer_;
  };

  static void cancel_dialog(const std::string& title) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_DIALOG(item->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title.c_str()) == 0)
        gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(windows);
  }

  // Gives the dialog the keyboard once it is on screen; true at once when it has answered
  // meanwhile. Only the focus goes under xdotool's own time limit: a key command cut short
  // would leave its key held down.
  ::testing::AssertionResult focus_dialog(const std::string& title, const std::future<ChooserResult>& answer) const {
    if (auto shown = testing::eventually(
            "the dialog \"" + title + "\" on screen",
            [&] { return answered(answer, std::chrono::seconds(0)) || dialog_state(title).on_screen; });
        !shown)
      return shown;
    return testing::eventually("the dialog \"" + title + "\" taking the keyboard", [&] {
      if (answered(answer, std::chrono::seconds(0)) || dialog_state(title).has_keyboard) return true;
      xdotool_step(fmt::format(
          "timeout 60 xdotool search --onlyvisible --name '^{}$' windowfocus --sync %1 >/dev/null 2>&1", title));
      return dialog_state(title).has_keyboard;
    });
  }

  // Types `text` into the dialog's location entry and accepts it with Return once the entry
  // holds it whole and its completion has had its turn. A key that went astray shows in the
  // entry, so the text is typed again; a Return that left the dialog open goes again.
  ::testing::AssertionResult type_and_accept(const std::string& title, const std::string& text,
                                             const std::future<ChooserResult>& answer) const {
    const auto holds_text = [&] {
      const auto state = dialog_state(title);
      return state.entry_text == text && !state.completing;
    };
    return testing::eventually("the dialog \"" + title + "\" answering after \"" + text + "\" was typed", [&] {
      if (!focus_dialog(title, answer)) return false;
      if (answered(answer, std::chrono::seconds(0))) return true;
      if (!holds_text()) {
        // The location entry comes up after Ctrl+L; keys typed before it has the focus would go
        // to the list of files and its search.
        xdotool_step("xdotool key ctrl+l >/dev/null 2>&1");
        if (!testing::eventually("the location entry taking the focus",
                                 [&] { return dialog_state(title).entry_text.has_value(); }))
          return false;
        xdotool_step(fmt::format("xdotool key ctrl+a type --delay 20 '{}' >/dev/null 2>&1", text));
        // GTK has taken in the keys once the entry shows their last one; a key lost on the way
        // leaves another text, and the next round types it again.
        if (!testing::eventually("the typed text in the entry", holds_text, std::chrono::seconds(30))) return false;
      }
      after_pending_timers();
      if (!holds_text()) return false;
      xdotool_step("xdotool key Return >/dev/null 2>&1");
      return answered(answer, std::chrono::seconds(5));
    });
  }

  testing::GtkMainThread gtk_;
  std::stop_source shutdown_;
  std::shared_ptr<FileChooser> chooser_;
  std::atomic<int> criticals_ = 0;
  guint criticals_handler_ = 0;
  mutable std::string last_seen_ = "nothing yet";
};

TEST_F(GtkFileChooserIt, CancelledFolderDialogAnswersNothing) {
  const std::string title = "Kies een opslagmap";
  Opened answer(*this, title, [&] { return chooser_->choose_folder({.prompt = title, .start = home().string()}); });
  ASSERT_TRUE(testing::eventually("the folder dialog answering Escape",
                                  [&] {
                                    if (!focus_dialog(title, answer.future())) return false;
                                    if (answered(answer.future(), std::chrono::seconds(0))) return true;
                                    xdotool_step("xdotool key Escape >/dev/null 2>&1");
                                    return answered(answer.future(), std::chrono::seconds(5));
                                  }))
      << "the dialog last showed " << last_seen_;
  EXPECT_EQ(answer.get(), ChooserResult(std::nullopt));
}

TEST_F(GtkFileChooserIt, TypedFileIsReturned) {
  const std::string title = "Kies een audiobestand";
  const fs::path file = home() / "talk.mp3";
  write_file("home/talk.mp3", "x");
  Opened answer(*this, title, [&] {
    return chooser_->choose_file(
        {.prompt = title, .filter_name = "Audio", .mime_types = {}, .patterns = {"*.mp3"}, .start = home().string()});
  });
  ASSERT_TRUE(type_and_accept(title, file.string(), answer.future())) << "the dialog last showed " << last_seen_;
  EXPECT_EQ(answer.get(), ChooserResult(file.string()));
}

TEST_F(GtkFileChooserIt, RefusesToWaitOnTheMainThread) {
  std::promise<ChooserResult> result;
  post_to_default_main_context()([&] { result.set_value(chooser_->choose_folder({.prompt = "x", .start = {}})); });
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(got.get().has_value());
}

}  // namespace
}  // namespace parlix::platform
