// The embedded page in a real WebKitGTK web view on parlix://localhost/: the script runs under
// the page's content security policy and mounts the page; inline script stays blocked.
#include "app/gtk/page_scheme_handler.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/bridge/app_context.h"
#include "support/temp_home.h"

namespace parlix::app::gtk {
namespace {

// Runs the main loop until done() or about ten seconds have passed.
template <class Done>
bool spin_until(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    // FALSE keeps each iteration from blocking, so every event that is ready gets handled and the
    // loop then falls through to the sleep. The limit counts sleeps, 1000 times 10 ms, and
    // handling time comes on top.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  // Asked once more, so a condition met in the last round still counts as success.
  return done();
}

// Makes the asynchronous evaluation look like a plain call: the callback fills a local result
// while the main loop is spun here. The value comes back as its JavaScript string form, and a
// script that throws gives nullopt.
std::optional<std::string> evaluate(WebKitWebView* view, const char* script) {
  struct Result {
    bool done = false;
    std::optional<std::string> value;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          // The string is a fresh allocation and the value a reference of its own, so both are
          // released once the text is copied.
          gchar* text = jsc_value_to_string(value);
          out->value = text;
          g_free(text);
          g_object_unref(value);
        } else {
          g_error_free(error);
        }
        out->done = true;
      },
      &result);
  spin_until([&] { return result.done; });
  return result.value;
}

using PageSchemeInWebKit = parlix::testing::TempHome;

TEST_F(PageSchemeInWebKit, ServesThePageThatRunsUnderItsPolicy) {
  // gtk_init_check reports failure where gtk_init would end the process, and it is not tried
  // without DISPLAY.
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr), "an X display");
  const auto context = app_context::build_app_context();
  ASSERT_TRUE(context);
  auto assets = std::make_shared<const page_scheme::PageAssets>(page_scheme::page_assets(*context, ""));

  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  register_page_scheme(web_context, assets);
  // A new widget has a floating reference. Sinking it gives the test its own, so the view outlives
  // the window's destruction until the unref at the end.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(web_context)));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  bool finished = false;
  // Connected before the load starts, so the finished event cannot be missed. The plus turns the
  // lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &finished);
  webkit_web_view_load_uri(view, "parlix://localhost/");
  ASSERT_TRUE(spin_until([&] { return finished; }));

  EXPECT_EQ(evaluate(view, "document.title"), "Parlix");
  // The module script ran: the page mounted into #app.
  std::optional<std::string> mounted;
  // Polled, because the end of the load need not mean that the page has mounted; until then the
  // script answers with an empty string.
  spin_until([&] {
    mounted = evaluate(view, "document.querySelector('#app .root') ? 'mounted' : ''");
    return mounted && !mounted->empty();
  });
  EXPECT_EQ(mounted, "mounted");
  // An allowed inline script would run during append, so the flag is already decided when it is
  // read on the next statement.
  EXPECT_EQ(evaluate(view,
                     "(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                     " document.head.append(s); return String(window.__inline === 1); })()"),
            "false");
  EXPECT_EQ(evaluate(view, "location.origin"), "parlix://localhost");

  gtk_widget_destroy(window);
  g_object_unref(view);
  g_object_unref(web_context);
}

}  // namespace
}  // namespace parlix::app::gtk
