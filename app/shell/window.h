// The one window: a locked-down web view showing the page from the app scheme, fitted to its
// monitor, talking to the back end through the bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell/bridge.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app::shell {

class Extras;

struct WindowOptions {
  // Where the web view keeps the page's local storage (the text size lives there) and its cache.
  std::string data_dir;
  std::string cache_dir;
  // The address loaded first; the page's, unless a check loads another page of ours.
  std::string address;
};

// The folders of WindowOptions for the running user: "<data>/platterhand/web" and
// "<cache>/platterhand/web".
WindowOptions default_window_options();

class Window {
 public:
  // GTK must be initialised. The window is built hidden; show() fits and shows it.
  Window(GtkApplication* application, CommandSink commands, WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Sizes the window for its monitor, centres it, shows it and loads the page.
  void show();

  // Brings the window to the front and has the page open `paths` as if they had been dropped.
  void open_files(std::vector<std::string> paths);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // What the runtime posts to; closed when the window goes.
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

 private:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string address_;
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<Extras> extras_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace app::shell
