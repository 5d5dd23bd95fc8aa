// The app scheme: the page's files, compiled into the program, served by exact name under the
// page's content security policy. Nothing is read from the file system.
#pragma once

#include <optional>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace app::shell {

inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kPageAddress = "app://localhost/index.html";
// No inline script and no eval; styles may be inline, as the page's templates set them.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'";

struct PageFile {
  std::string_view resource;      // path inside the program's resources
  std::string_view content_type;
};

// The file served at `path` (the address's path, e.g. "/main.js") of host "localhost", or
// nothing: every other host, path, query or case is "not found".
std::optional<PageFile> page_file(std::string_view host, std::string_view path);

// Registers the scheme on `context` and marks it secure, so the page is a secure context.
void register_app_scheme(WebKitWebContext* context);

}  // namespace app::shell
