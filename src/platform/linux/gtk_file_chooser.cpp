#include "platform/linux/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <future>

#include "base/text.h"

namespace parlix::platform {

namespace {

// One open dialog and the promise its answer goes to; freed when the dialog is destroyed.
struct Pending {
  std::promise<ChooserResult> promise;
  bool answered = false;

  void answer(ChooserResult result) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = text::from_utf8_lossy(name);
      g_free(name);
    }
  }
  pending->answer(std::move(chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->answer(std::nullopt);  // destroyed without an answer, e.g. at shutdown
  delete pending;
}

GtkWidget* new_dialog(const std::string& prompt, GtkFileChooserAction action, const char* accept_label) {
  return gtk_file_chooser_dialog_new(prompt.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept_label,
                                     GTK_RESPONSE_ACCEPT, nullptr);
}

void show(GtkWidget* dialog, std::unique_ptr<Pending> pending) {
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  Pending* raw = pending.release();
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), raw);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

bool have_display(Pending& pending) {
  if (gdk_display_get_default()) return true;
  pending.answer(std::unexpected(std::string("No display to show the dialog on")));
  return false;
}

void show_folder_dialog(const FolderChoice& choice, std::unique_ptr<Pending> pending) {
  if (!have_display(*pending)) return;
  GtkWidget* dialog = new_dialog(choice.prompt, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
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

void show_file_dialog(const FileChoice& choice, std::unique_ptr<Pending> pending) {
  if (!have_display(*pending)) return;
  GtkWidget* dialog = new_dialog(choice.prompt, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  if (!choice.mime_types.empty() || !choice.patterns.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, choice.filter_name.c_str());
    for (const auto& type : choice.mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
    for (const auto& pattern : choice.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
  }
  show(dialog, std::move(pending));
}

class GtkFileChooser final : public FileChooser {
 public:
  explicit GtkFileChooser(PostToMain post) : post_(std::move(post)) {}

  ChooserResult choose_folder(const FolderChoice& choice) override {
    return run([choice](std::unique_ptr<Pending> p) { show_folder_dialog(choice, std::move(p)); });
  }
  ChooserResult choose_file(const FileChoice& choice) override {
    return run([choice](std::unique_ptr<Pending> p) { show_file_dialog(choice, std::move(p)); });
  }

 private:
  template <class Show>
  ChooserResult run(Show show_dialog) {
    // Waiting on the main thread would stop the very loop that runs the dialog.
    if (g_main_context_is_owner(g_main_context_default()))
      return std::unexpected(std::string("The file chooser cannot be opened from the main thread"));
    auto pending = std::make_unique<Pending>();
    auto answer = pending->promise.get_future();
    auto shared = std::make_shared<std::unique_ptr<Pending>>(std::move(pending));
    post_([shared, show_dialog]() mutable { show_dialog(std::move(*shared)); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      // The main thread dropped the task (it is shutting down) before the dialog was built.
      return std::unexpected(std::string("The file chooser could not be shown"));
    }
  }

  PostToMain post_;
};

}  // namespace

PostToMain post_to_default_main_context() {
  return [](std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
}

std::shared_ptr<FileChooser> make_gtk_file_chooser(PostToMain post) {
  return std::make_shared<GtkFileChooser>(std::move(post));
}

}  // namespace parlix::platform
