#include "support/web_view_js.h"

#include <gtest/gtest.h>

namespace parlix::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

json::Json run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    json::Json value;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out->value = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        } else {
          if (jsc_value_is_undefined(value)) {
            out->value = nullptr;
          } else {
            gchar* text = jsc_value_to_json(value, 0);
            out->value = json::Json::parse(text ? text : "null");
            g_free(text);
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  EXPECT_TRUE(pump_until([&] { return outcome.done; })) << body;
  return outcome.value;
}

}  // namespace parlix::testing
