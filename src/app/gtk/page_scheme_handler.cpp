/*
 * Answers each WebKit request for the page's scheme from shared page assets, within the one
 * callback. Registration puts a shared_ptr on the heap as that callback's user data, so the assets
 * outlive the caller's copy. A request's method and URI select a response, whose bytes become a
 * stream that goes to WebKit with the status, content type and headers.
 */
#include "app/gtk/page_scheme_handler.h"

#include <string>

namespace parlix::app::gtk {

namespace {

GInputStream* body_stream(const page_scheme::Response& response) {
  // Embedded bytes live as long as the process; an error text is copied.
  if (!response.body.empty())
    return g_memory_input_stream_new_from_data(response.body.data(), response.body.size(), nullptr);
  // The response ends when on_request returns, while WebKit may still be reading, so the stream
  // owns this copy and g_free releases it. An empty text gives an empty stream.
  return g_memory_input_stream_new_from_data(g_memdup2(response.text.data(), response.text.size()),
                                             response.text.size(), g_free);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = **static_cast<const std::shared_ptr<const page_scheme::PageAssets>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const page_scheme::Response answer = assets.serve_uri(method ? method : "GET", uri ? uri : "");

  GInputStream* stream = body_stream(answer);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, answer.body_view().size());
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references by now; these two calls drop ours.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const page_scheme::PageAssets> assets) {
  const std::string scheme(page_scheme::kScheme);
  // The destroy callback deletes only the heap-held shared_ptr; the assets go with their last
  // owner.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, new std::shared_ptr<const page_scheme::PageAssets>(std::move(assets)),
      [](gpointer data) { delete static_cast<std::shared_ptr<const page_scheme::PageAssets>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace parlix::app::gtk
