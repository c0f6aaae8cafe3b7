/*
 * Maps URIs of the page's origin to GResource paths and answers WebKit's requests for them.
 * serve_page_files() registers serve() as the scheme's handler, and each request then goes through
 * resource_for() for the path, a GResource lookup for the bytes and content_type_for() for the
 * type. The result is a 200 response carrying the host's security policy, or a not-found error.
 * The host passed at registration is read again on every request.
 */
#include "webview/page_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <utility>

namespace pelmor::webview {

std::string page_uri(std::string_view entry) {
  return std::string(page_scheme) + "://" + std::string(page_host) + "/" + std::string(entry);
}

bool is_page_uri(std::string_view uri) { return uri.starts_with(page_uri("")); }

std::optional<std::string> resource_for(std::string_view uri, std::string_view resource_prefix) {
  std::string origin = page_uri("");
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view path = uri.substr(origin.size() - 1);  // keeps the leading "/"
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  // Our file names are plain: anything escaped, empty or relative is refused
  // rather than decoded, so no path can climb out of the page's files.
  if (path.size() < 2 || path.find('%') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.ends_with('/')) {
    return std::nullopt;
  }
  // Whole segments are compared, so "/a/../b" is refused at its second segment while a name like
  // "..a" passes.
  for (size_t start = 1; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::string resource(resource_prefix);
  // With the prefix "/x", "/icons/a.png" becomes "/x/icons/a.png" and "/app.js" becomes
  // "/x/page/app.js".
  if (!path.starts_with("/icons/")) resource += "/page";
  resource += path;
  return resource;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
  }};
  // The match is case-sensitive, and no extension here is the ending of another, so the table's
  // order does not matter.
  for (auto [extension, type] : types) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& host = *static_cast<const page_host::PageHost*>(data);
  std::optional<std::string> resource =
      resource_for(webkit_uri_scheme_request_get_uri(request), host.resource_prefix);
  GBytes* bytes = nullptr;
  if (resource) {
    bytes = g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  // Null covers both a refused URI and a resource that does not exist; the page gets the same
  // error for either.
  if (bytes == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  std::string type = content_type_for(*resource);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, as the response does to the stream, so the
  // local ones are dropped here.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // WebKit gets the bare MIME type, "text/html" without its charset; a type with no ";" stays
  // whole. The full value goes into the header below.
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", host.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

Status serve_page_files(WebKitWebContext* web_context, const page_host::PageHost& host) {
  std::string scheme(page_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Only the host's address is stored, with no destroy callback: ownership stays with the caller.
  // The const_cast just fits gpointer, and serve() reads it as const.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve, const_cast<page_host::PageHost*>(&host),
                                         nullptr);
  return {};
}

}  // namespace pelmor::webview
