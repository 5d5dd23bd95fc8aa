// The page's native extras beside the 27 commands: the open dialog, opening an address in the
// browser, the page zoom, and the paths of files dropped on the window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"

typedef struct _GtkFileFilter GtkFileFilter;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app::shell {

class Outbox;

// Nothing when `address` may be handed to the system browser: https: (any case) with a host,
// and no white space, control character or backslash anywhere. Else the refusal text. Addresses
// reach here from catalogue data and error texts, so nothing else is opened.
std::optional<std::string> refuse_address(std::string_view address);

// Glob patterns matching `ext` in any letter case, as GTK's filters are case-sensitive
// ("wav" -> "*.[wW][aA][vV]").
std::string any_case_pattern(std::string_view ext);
// The open dialog's filter "Recordings" (a floating reference): .wav .aif .aiff .aifc in any case.
GtkFileFilter* recordings_filter();

// The local paths of a text/uri-list; other schemes and unconvertible lines are left out.
std::vector<std::string> paths_of_uri_list(std::string_view uri_list);

// The refusal (app::name_refusal) of the first path of `paths` that has one: a name that is not
// valid UTF-8 could not be shown or handed on faithfully, so it is refused where it enters the window.
std::optional<std::string> first_name_refusal(const std::vector<std::string>& paths);

class Extras {
 public:
  Extras(GtkWindow* window, WebKitWebView* view, std::shared_ptr<Outbox> outbox);
  ~Extras();
  Extras(const Extras&) = delete;
  Extras& operator=(const Extras&) = delete;

  // Runs extra `name` ("shell_..."); answers exactly once, later for the dialog. Unknown names
  // are answered with an error.
  void run(std::string_view name, const nlohmann::json& args, Answer answer);

  // The title of the open dialog.
  static constexpr const char* kDialogTitle = "Open recordings";

  // Called by the drag-and-drop signal handlers.
  void drag_over(bool over);
  void dropped(std::vector<std::string> paths);
  // Files to open as if dropped (from the command line of this or a later start); kept until the
  // page watches for drops.
  void open_paths(std::vector<std::string> paths);

 private:
  void open_dialog(Answer answer);
  void send_drop(const nlohmann::ordered_json& message);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::shared_ptr<Outbox> outbox_;
  std::optional<std::uint64_t> drop_channel_;
  std::vector<nlohmann::ordered_json> waiting_;  // drop messages before the page watches
  bool over_ = false;
  std::vector<unsigned long> handlers_;
};

}  // namespace app::shell
