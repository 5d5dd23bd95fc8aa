/*
 * Builds the app's single GTK window around a WebKit web view whose storage and cache live in the
 * folders from WindowOptions, whose context serves the app scheme, and whose settings and signal
 * handlers keep the page from opening windows, following foreign links or showing a menu. The
 * constructor wires an outbox, Extras and a Bridge around the view; Extras and Bridge share that
 * outbox, and the Bridge refers to the Extras. show() must come after construction: it sizes the
 * hidden window for its monitor through fit_window, centres it, shows it and only then loads the
 * page address.
 */
#include "app/shell/window.h"

#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/extras.h"
#include "app/shell/fit.h"
#include "app/shell/scheme.h"

namespace app::shell {
namespace {

// Logical pixels; show() replaces the default size with the fitted one whenever it finds a
// monitor, but never goes below the minimum.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 800;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 600;

// g_build_filename inserts the platform separator, so ("/home/u/.cache", "platterhand", "web")
// gives "/home/u/.cache/platterhand/web"; the GLib buffer is copied and freed before returning.
std::string join(const char* base, const char* a, const char* b) {
  gchar* p = g_build_filename(base, a, b, nullptr);
  std::string s = p;
  g_free(p);
  return s;
}

// Only our own pages may be shown: a dropped file or a followed link would replace the page and
// lose everything the user has done in it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE marks the decision as handled, so WebKit applies the ignore instead of its
  // default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A null address or one outside kPageOrigin is refused; any other decision type, such as a
    // response, falls through to WebKit's default handling.
    if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // TRUE suppresses the menu entirely.
  return TRUE;  // its only entries would be Back, Forward, Stop and Reload
}

// The page closing itself destroys the GTK window; the references taken in the constructor keep
// both pointers valid until the destructor.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

WindowOptions default_window_options() {
  WindowOptions o;
  o.data_dir = join(g_get_user_data_dir(), "platterhand", "web");
  o.cache_dir = join(g_get_user_cache_dir(), "platterhand", "web");
  o.address = std::string(kPageAddress);
  return o;
}

Window::Window(GtkApplication* application, CommandSink commands, WindowOptions options)
    : address_(std::move(options.address)) {
  // A dedicated data manager keeps local storage and cache in the given folders; the context holds
  // its own reference, so the local one is dropped at once.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory",
      options.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme is registered on the context before any view uses it, so the first load of an app
  // address resolves.
  register_app_scheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The view holds the context, content manager and settings, so the local references can go; the
  // content manager's is kept until the Bridge has been given it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  // Without a GtkApplication a plain toplevel window is made.
  GtkWidget* window = application ? gtk_application_window_new(application)
                                  : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Platterhand");
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_decorated(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), window);
  // The window is ours until the destructor, even after GTK destroys it on close.
  g_object_ref(window_);
  g_object_ref(view_);

  outbox_ = Bridge::make_outbox(view_);
  extras_ = std::make_unique<Extras>(window_, view_, outbox_);
  // The Bridge keeps a reference to *extras_, so extras_ must outlive bridge_; the destructor
  // resets them in that order.
  bridge_ = std::make_unique<Bridge>(content, view_, std::move(commands), outbox_, *extras_);
  g_object_unref(content);  // the view holds it
}

Window::~Window() {
  // Closed first, while the view still exists; other holders of the shared pointer keep the
  // object, but it is closed from here on.
  outbox_->close();
  bridge_.reset();
  extras_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  // The extra references are dropped last, after the widget has been destroyed.
  g_object_unref(view_);
  g_object_unref(window_);
}

void Window::show() {
  GtkWidget* widget = GTK_WIDGET(window_);
  // Realizing gives the widget a GdkWindow to locate its monitor; failing that the primary monitor
  // is used, and with neither the default size and position stay.
  gtk_widget_realize(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  GdkMonitor* monitor = current ? current : primary;
  if (monitor) {
    // At least 1, so the divisions below never divide by zero.
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    auto physical = [scale](int logical) {
      // Negative sizes become 0, and the 64-bit product avoids int overflow before the cast.
      return static_cast<std::uint32_t>(std::max(0, logical) * static_cast<std::int64_t>(scale));
    };
    // With scale 2 and a 1920x1080 logical monitor, fit_window gets 3840x2160; a result of
    // 2560x1600 becomes 1280x800 logical.
    PhysicalSize size = fit_window(scale, physical(area.width), physical(area.height));
    // GTK sizes in logical pixels; the minimum size holds whatever the monitor.
    int width = std::max<int>(kMinWidth, static_cast<int>(std::lround(double(size.width) / scale)));
    int height =
        std::max<int>(kMinHeight, static_cast<int>(std::lround(double(size.height) / scale)));
    gtk_window_resize(window_, width, height);
    // If the window is wider than the monitor (1280 on 1000), the offset is clamped to 0 so the
    // window starts at the monitor's left edge instead of off it.
    int x = area.x + std::max(0, (area.width - width) / 2);
    int y = area.y + std::max(0, (area.height - height) / 2);
    gtk_window_move(window_, x, y);
  }
  gtk_widget_show_all(widget);
  webkit_web_view_load_uri(view_, address_.c_str());
}

void Window::open_files(std::vector<std::string> paths) {
  // Raised first, then Extras handles the paths.
  gtk_window_present(window_);
  extras_->open_paths(std::move(paths));
}

}  // namespace app::shell
