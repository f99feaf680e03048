// The application's own origin: page files straight from the executable, each with its MIME type and the
// page's content security policy as a response header.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/bridge/page_files.hpp"
#include "apps/desktop/shell/bridge/shell.hpp"

namespace kw_shell::bridge {

namespace {

// Answers with status 200 and takes over the caller's reference to `stream`, dropped at the end
// once the response holds its own.
void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, std::string_view type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(config::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void Shell::on_scheme(WebKitURISchemeRequest* request, void* self) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  // A missing method counts as GET. Another method or origin leaves `get` false and ends in the
  // not-found error below.
  const bool get = uri.starts_with(std::string(config::kOrigin) + "/") && (!method || std::string_view(method) == "GET");
  if (get && path.starts_with("/.kw-answer/")) {
    // A large answer, fetched once by the document it was made for.
    if (auto json = static_cast<Shell*>(self)->take_stashed(path)) {
      // The text moves to the heap because the stream can be read after this function returns; the
      // free function deletes it when the last reference to `bytes` goes.
      auto* owned = new std::string(std::move(*json));
      GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                 [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
      // Read while our reference still holds `bytes`; after the unref below only the stream keeps
      // them.
      const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      respond(request, stream, size, "application/json");
      return;
    }
  }
  // An answer path whose entry is gone, for one already fetched, arrives here too and is looked up
  // like a page file.
  const PageFile* file = get ? find_page_file(path) : nullptr;
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    // The request does not take the error over, so it is freed here.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the program: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  // The type comes from the file's path, not the request's: "/" has no extension, while its file
  // "/index.html" gives text/html.
  respond(request, stream, static_cast<gint64>(file->bytes.size()), mime_type(file->path));
}

}  // namespace kw_shell::bridge
