/*
 * Makes asynchronous WebKit work look blocking by iterating the default GLib main context on the
 * calling thread until a condition holds. A script call hands its callback a record on the
 * caller's stack, and the caller pumps until the callback marks that record done. Waiting for a
 * plain time span goes through the same pump, with the clock as the condition.
 */
#include "support/web_view_js.h"

#include <gtest/gtest.h>

namespace parlix::testing {

::testing::AssertionResult pump_until(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds limit) {
  // A timer keeps the loop waking, so `done` is looked at again even when nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // TRUE lets the iteration sleep until a source is ready, which the 10 ms tick bounds on an
  // otherwise quiet loop.
  auto met = wait_until(
      what, done, [] { g_main_context_iteration(nullptr, TRUE); }, limit);
  g_source_remove(tick);
  return met;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return static_cast<bool>(pump_until("the condition", done, limit));
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  // The limit is twice the span so that the clock condition, not the timeout, normally ends the
  // wait.
  pump_until(
      "the end of the span", [&] { return std::chrono::steady_clock::now() >= until; }, span * 2);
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
          // No value means the script threw or the call failed; the message becomes an ordinary
          // JSON string, so callers tell it apart by its prefix.
          out->value = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        } else {
          // undefined has no JSON text to parse, so it is mapped to null here.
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
  EXPECT_TRUE(pump_until("the page's answer to a script", [&] { return outcome.done; })) << body;
  return outcome.value;
}

}  // namespace parlix::testing
