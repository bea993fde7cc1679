#include "app/gtk/page_scheme_handler.h"

#include <optional>
#include <string>
#include <string_view>

namespace parlix::app::gtk {

namespace {

struct Served {
  std::shared_ptr<const page_scheme::PageAssets> assets;
  std::shared_ptr<ReplyBodies> replies;
};

GInputStream* body_stream(const page_scheme::Response& response) {
  // Embedded bytes live as long as the process; an error text is copied.
  if (!response.body.empty())
    return g_memory_input_stream_new_from_data(response.body.data(), response.body.size(), nullptr);
  return g_memory_input_stream_new_from_data(g_memdup2(response.text.data(), response.text.size()),
                                             response.text.size(), g_free);
}

// A kept reply as its body, without a copy of its text; none when the path names none.
WebKitURISchemeResponse* reply_response(ReplyBodies* replies, std::string_view path) {
  auto text = replies ? replies->take(path) : std::nullopt;
  if (!text) return nullptr;
  auto* held = new std::string(std::move(*text));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  g_object_unref(stream);
  g_bytes_unref(bytes);
  return response;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& served = *static_cast<const Served*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string path = page_scheme::request_path(uri ? uri : "");
  if (path.starts_with(ReplyBodies::kPathPrefix)) {
    if (WebKitURISchemeResponse* response = reply_response(served.replies.get(), path)) {
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      return;
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such reply, or fetched before");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const page_scheme::Response answer = served.assets->serve_uri(method ? method : "GET", uri ? uri : "");

  GInputStream* stream = body_stream(answer);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, answer.body_view().size());
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const page_scheme::PageAssets> assets,
                          std::shared_ptr<ReplyBodies> replies) {
  const std::string scheme(page_scheme::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         new Served{std::move(assets), std::move(replies)},
                                         [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace parlix::app::gtk
