/*
 * Serves the page's files over the app's own URI scheme from compiled-in resources. Each request
 * URI is parsed and rejected if it has a query, fragment, user info or port; page_file then maps
 * host and path to a resource and content type. The request is answered with that body, or with
 * 404 for anything unknown. Every response carries the content security policy header.
 * register_app_scheme installs the handler and marks the scheme secure.
 */
#include "app/shell/scheme.h"

#include <array>
#include <string>

#include <webkit2/webkit2.h>

namespace app::shell {
namespace {

struct Entry {
  std::string_view path;
  PageFile file;
};

// Only these four paths are served, and only under host "localhost".
constexpr std::array<Entry, 4> kFiles{{
    {"/index.html", {"/app/platterhand/page/index.html", "text/html; charset=utf-8"}},
    {"/main.js", {"/app/platterhand/page/main.js", "text/javascript; charset=utf-8"}},
    {"/styles.css", {"/app/platterhand/page/styles.css", "text/css; charset=utf-8"}},
    {"/licenses.txt", {"/app/platterhand/page/licenses.txt", "text/plain; charset=utf-8"}},
}};

void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* reason,
            std::string_view content_type) {
  // The body is read through a memory stream whose length comes from the bytes' size.
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

void not_found(WebKitURISchemeRequest* request) {
  static constexpr char kText[] = "not found";
  // The static bytes point at kText without copying; the size leaves out the terminating NUL.
  GBytes* body = g_bytes_new_static(kText, sizeof kText - 1);
  finish(request, body, 404, "Not Found", "text/plain; charset=utf-8");
  g_bytes_unref(body);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing or unparsable URI leaves `file` empty, which ends in a 404.
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  std::optional<PageFile> file;
  if (parsed && !g_uri_get_query(parsed) && !g_uri_get_fragment(parsed) &&
      !g_uri_get_userinfo(parsed) && g_uri_get_port(parsed) == -1) {
    const char* host = g_uri_get_host(parsed);
    // A URI without a host passes an empty string, which page_file rejects.
    file = page_file(host ? host : "", g_uri_get_path(parsed));
  }
  if (parsed) g_uri_unref(parsed);
  GBytes* body = file ? g_resources_lookup_data(std::string(file->resource).c_str(),
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                      : nullptr;
  // A resource missing from the bundle is answered as not found too.
  if (!body) {
    not_found(request);
    return;
  }
  finish(request, body, 200, "OK", file->content_type);
  g_bytes_unref(body);
}

}  // namespace

std::optional<PageFile> page_file(std::string_view host, std::string_view path) {
  // For example, host "localhost" with path "/main.js" gives the main.js resource as
  // text/javascript, while "/" or "/main.js/" give nothing.
  if (host != "localhost") return std::nullopt;
  for (const auto& e : kFiles) {
    if (e.path == path) return e.file;
  }
  return std::nullopt;
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages loaded from this scheme count as secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
}

}  // namespace app::shell
