// The application's own origin: page files straight from the executable, each with its MIME type and the
// page's content security policy as a response header.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/bridge/page_files.hpp"
#include "apps/desktop/shell/bridge/shell.hpp"

namespace kw_shell::bridge {

void Shell::on_scheme(WebKitURISchemeRequest* request, void*) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const PageFile* file = nullptr;
  if (uri.starts_with(std::string(config::kOrigin) + "/") && (!method || std::string_view(method) == "GET"))
    file = find_page_file(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the program: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(file->path)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(config::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", std::string(mime_type(file->path)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace kw_shell::bridge
