#include "platform/linux/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <stop_token>

#include "base/text.h"

namespace parlix::platform {

namespace {

// One dialog's answer, shared by the waiting caller, the dialog (until it is destroyed) and the
// shutdown, which answers "cancelled" for a dialog the stopped loop can no longer run.
struct PendingChoice {
  std::mutex mutex;
  std::promise<ChooserResult> promise;
  bool answered = false;

  // The first answer counts; true when this call gave it.
  bool answer(ChooserResult result) {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    promise.set_value(std::move(result));
    return true;
  }
  bool is_answered() {
    std::lock_guard lock(mutex);
    return answered;
  }
};

using PendingPtr = std::shared_ptr<PendingChoice>;

// The dialog's own reference is dropped once it has answered; the answer goes to the caller.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingPtr*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = text::from_utf8_lossy(name);
      g_free(name);
    }
  }
  (*pending)->answer(std::move(chosen));
  g_signal_handlers_disconnect_by_data(dialog, data);
  delete pending;
  g_object_unref(dialog);
}

// The application's window the user asked from (the page's), when one is on screen: the
// dialog stays above it and the desktop treats it as that window's.
GtkWindow* parent_window() {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
  GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app));
  return window && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
}

// The desktop's own chooser: the file-chooser portal's where GTK uses the portals, else GTK's
// dialog; its buttons are the toolkit's, in the desktop's language.
GtkFileChooserNative* new_dialog(const std::string& prompt, GtkFileChooserAction action) {
  return gtk_file_chooser_native_new(prompt.c_str(), parent_window(), action, nullptr, nullptr);
}

void show(GtkFileChooserNative* dialog, PendingPtr pending) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PendingPtr(std::move(pending)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

bool have_display(PendingChoice& pending) {
  // Answered already: the shutdown came first, so no dialog is opened.
  if (pending.is_answered()) return false;
  if (gdk_display_get_default()) return true;
  pending.answer(std::unexpected(std::string("No display to show the dialog on")));
  return false;
}

void show_folder_dialog(const FolderChoice& choice, PendingPtr pending) {
  if (!have_display(*pending)) return;
  GtkFileChooserNative* dialog = new_dialog(choice.prompt, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (choice.start) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (g_file_test(choice.start->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, choice.start->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, choice.start->c_str());
    }
  }
  show(dialog, std::move(pending));
}

void show_file_dialog(const FileChoice& choice, PendingPtr pending) {
  if (!have_display(*pending)) return;
  GtkFileChooserNative* dialog = new_dialog(choice.prompt, GTK_FILE_CHOOSER_ACTION_OPEN);
  if (!choice.mime_types.empty() || !choice.patterns.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, choice.filter_name.c_str());
    for (const auto& type : choice.mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
    for (const auto& pattern : choice.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
  }
  // Without a folder GTK's dialog opens on its Recent place, where its location entry has no
  // folder to complete in; on a loaded machine that has left the dialog dead (an empty list, no
  // location entry, GTK criticals from the entry's completion).
  if (choice.start && g_file_test(choice.start->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), choice.start->c_str());
  show(dialog, std::move(pending));
}

class GtkFileChooser final : public FileChooser {
 public:
  GtkFileChooser(PostToMain post, std::stop_token shutdown) : post_(std::move(post)), shutdown_(std::move(shutdown)) {}

  ChooserResult choose_folder(const FolderChoice& choice) override {
    return run([choice](PendingPtr p) { show_folder_dialog(choice, std::move(p)); });
  }
  ChooserResult choose_file(const FileChoice& choice) override {
    return run([choice](PendingPtr p) { show_file_dialog(choice, std::move(p)); });
  }

 private:
  template <class Show>
  ChooserResult run(Show show_dialog) {
    // Waiting on the main thread would stop the very loop that runs the dialog.
    if (g_main_context_is_owner(g_main_context_default()))
      return std::unexpected(std::string("The file chooser cannot be opened from the main thread"));
    auto pending = std::make_shared<PendingChoice>();
    auto answer = pending->promise.get_future();
    // Once the loop has ended nobody could answer: the shutdown does, with "cancelled" (at once
    // when it came first).
    std::stop_callback cancel(shutdown_, [pending] { pending->answer(std::nullopt); });
    if (!pending->is_answered()) post_([pending, show_dialog] { show_dialog(pending); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      // The main thread dropped the task (it is shutting down) before the dialog was built.
      return std::unexpected(std::string("The file chooser could not be shown"));
    }
  }

  PostToMain post_;
  std::stop_token shutdown_;
};

}  // namespace

PostToMain post_to_default_main_context() {
  return [](std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // Always queued, never run here: g_main_context_invoke runs the task on the calling thread
    // whenever no loop holds the context (before the loop starts, after it ends), which puts GTK
    // calls on a worker thread and makes the main thread's g_application_run fail to acquire
    // the context.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
}

std::shared_ptr<FileChooser> make_gtk_file_chooser(PostToMain post, std::stop_token shutdown) {
  return std::make_shared<GtkFileChooser>(std::move(post), std::move(shutdown));
}

}  // namespace parlix::platform
