/*
 * Carries out the page's shell_ commands and turns drag-and-drop on the web view into messages for
 * the page. run dispatches on the command name. The open dialog answers later, from its response
 * handler; the other commands answer before run returns. The drag signal handlers share one
 * DropState and call drag_over and dropped. Those two, like open_paths, build a drop message and
 * send it on the channel the page named with shell_watch_drop. Only open_paths queues its messages
 * in waiting_ when no channel is known yet; they are sent right after shell_watch_drop is
 * answered.
 */
#include "app/shell/extras.h"

#include <cmath>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/dispatch.h"
#include "app/shell/bridge.h"
#include "app/names.h"
#include "core/base/text.h"

namespace app::shell {
namespace {

// Inclusive bounds for shell_set_zoom's factor: 0.25 and 5 pass, 0.2 and 5.01 are refused.
constexpr double kMinZoom = 0.25;
constexpr double kMaxZoom = 5;

using dispatch::error_reply;
using dispatch::json_reply;

}  // namespace

std::optional<std::string> refuse_address(std::string_view address) {
  const std::string refusal = "only https addresses with a host can be opened";
  constexpr std::string_view scheme = "https://";
  if (address.size() < scheme.size() ||
      !core::base::ascii_iequals(address.substr(0, scheme.size()), scheme)) {
    return refusal;
  }
  // Bytes are read as unsigned, so UTF-8 bytes above 0x7f pass, while space, control characters,
  // DEL and backslash are refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return refusal;
  }
  std::string_view rest = address.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A bracketed literal only needs a closing ']' with something before it: "[::1]" passes, while
  // "[]" and "[::1" are refused.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return refusal;
    return std::nullopt;
  }
  host = host.substr(0, host.find(':'));
  if (host.empty()) return refusal;
  return std::nullopt;
}

std::string any_case_pattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    char lo = static_cast<char>(g_ascii_tolower(c));
    char up = static_cast<char>(g_ascii_toupper(c));
    // Digits and punctuation have no case and are copied as they are, so "aif" gives
    // "*.[aA][iI][fF]" and "mp3" gives "*.[mM][pP]3".
    if (lo == up) {
      p += c;
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

GtkFileFilter* recordings_filter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Recordings");
  for (const char* ext : {"wav", "aif", "aiff", "aifc"}) {
    gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
  }
  return filter;
}

std::vector<std::string> paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  // Lines end at '\n' and a trailing '\r' is dropped, as text/uri-list uses CRLF. Empty lines and
  // '#' comment lines are skipped.
  while (start < uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (path) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

std::optional<std::string> first_name_refusal(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto refusal = name_refusal(p)) return refusal;
  }
  return std::nullopt;
}

namespace {

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  static_cast<Extras*>(self)->drag_over(true);
  return FALSE;  // WebKit goes on handling the drag for the page
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  static_cast<Extras*>(self)->drag_over(false);
}

// WebKit asks for the drag data while the pointer moves and may not ask again on the drop, so
// the last list seen is kept and handed over when the drop comes; a drop that comes first waits
// for its data.
struct DropState {
  std::optional<std::vector<std::string>> seen;
  bool waiting = false;
};

DropState& drop_state() {
  // Lives for the whole program and is shared by every Extras, since the handlers reach it without
  // their instance.
  static DropState state;  // UI thread only
  return state;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer self) {
  std::vector<std::string> paths;
  // Gives null when the data is not a URI list, and the path list then stays empty.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      for (auto& p : paths_of_uri_list(*u)) paths.push_back(std::move(p));
    }
    g_strfreev(uris);
  }
  auto& state = drop_state();
  // The drop came first, so the data is delivered now and the state is cleared for the next drag.
  if (state.waiting) {
    state.waiting = false;
    state.seen.reset();
    if (!paths.empty()) static_cast<Extras*>(self)->dropped(std::move(paths));
    return;
  }
  // Replaces the list from an earlier motion. An empty list is kept too, so a drop of things that
  // are not files sends nothing.
  state.seen = std::move(paths);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  auto* extras = static_cast<Extras*>(self);
  // A drop ends the hover, so the page's highlight is cleared before the files arrive.
  extras->drag_over(false);
  auto& state = drop_state();
  if (state.seen) {
    auto paths = std::move(*state.seen);
    state.seen.reset();
    if (!paths.empty()) extras->dropped(std::move(paths));
  } else {
    state.waiting = true;
  }
  return FALSE;
}

}  // namespace

Extras::Extras(GtkWindow* window, WebKitWebView* view, std::shared_ptr<Outbox> outbox)
    : window_(window), view_(view), outbox_(std::move(outbox)) {
  GtkWidget* w = GTK_WIDGET(view_);
  // `this` is the handlers' data, so the Extras must stay at one address while connected. The ids
  // are kept for the destructor.
  handlers_.push_back(g_signal_connect(w, "drag-motion", G_CALLBACK(on_drag_motion), this));
  handlers_.push_back(g_signal_connect(w, "drag-leave", G_CALLBACK(on_drag_leave), this));
  handlers_.push_back(g_signal_connect(w, "drag-drop", G_CALLBACK(on_drag_drop), this));
  handlers_.push_back(
      g_signal_connect(w, "drag-data-received", G_CALLBACK(on_drag_data_received), this));
}

Extras::~Extras() {
  // Destroying the window already took the handlers away with the view's other signals.
  for (auto id : handlers_) {
    if (g_signal_handler_is_connected(view_, id)) g_signal_handler_disconnect(view_, id);
  }
}

void Extras::run(std::string_view name, const nlohmann::json& args, Answer answer) {
  if (name == "shell_open_dialog") {
    open_dialog(std::move(answer));
    return;
  }
  if (name == "shell_open_url") {
    // find gives end() for arguments that are not an object too, so such a call gets the same
    // error.
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      answer(error_reply("shell_open_url needs the text argument url"));
      return;
    }
    std::string address = url->get<std::string>();
    if (auto refusal = refuse_address(address)) {
      answer(error_reply(*refusal));
      return;
    }
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(window_, address.c_str(), GDK_CURRENT_TIME, &err)) {
      // A failure may come without a GError, hence the fallback text.
      std::string text = err ? err->message : "the browser could not be started";
      g_clear_error(&err);
      answer(error_reply(text));
      return;
    }
    answer(json_reply(nullptr));
    return;
  }
  if (name == "shell_set_zoom") {
    auto f = args.find("factor");
    if (f == args.end() || !f->is_number()) {
      answer(error_reply("shell_set_zoom needs the number argument factor"));
      return;
    }
    double factor = f->get<double>();
    if (!std::isfinite(factor) || factor < kMinZoom || factor > kMaxZoom) {
      answer(error_reply("the text size must be between 25% and 500%"));
      return;
    }
    webkit_web_view_set_zoom_level(view_, factor);
    answer(json_reply(nullptr));
    return;
  }
  if (name == "shell_watch_drop") {
    auto c = args.find("channel");
    // A negative or fractional channel fails this test, so the channel always fits std::uint64_t.
    if (c == args.end() || !c->is_number_unsigned()) {
      answer(error_reply("shell_watch_drop needs the channel argument channel"));
      return;
    }
    // A later shell_watch_drop replaces the channel; all drop messages from then on go to the new
    // one.
    drop_channel_ = c->get<std::uint64_t>();
    answer(json_reply(nullptr));
    // files given before the page was ready follow the answer
    auto waiting = std::move(waiting_);
    // A moved-from vector is only known to be valid, so it is cleared before new messages can
    // queue.
    waiting_.clear();
    for (const auto& m : waiting) send_drop(m);
    return;
  }
  answer(error_reply("unknown command " + std::string(name)));
}

namespace {

// Lives on the heap from open_dialog until the response handler. It holds the dialog's only
// reference and the pending answer.
struct DialogRun {
  GtkFileChooserNative* dialog;
  Answer answer;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  nlohmann::ordered_json value = nullptr;
  std::optional<std::string> refusal;
  // Cancel or close leaves value null, so the page gets a null reply rather than an empty list.
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    refusal = first_name_refusal(paths);
    value = nlohmann::ordered_json::array();
    for (auto& p : paths) value.push_back(std::move(p));
  }
  // The answer is taken out before run is deleted, and is called only after the dialog and run are
  // released.
  Answer answer = std::move(run->answer);
  g_object_unref(run->dialog);
  delete run;
  answer(refusal ? error_reply(*refusal) : json_reply(std::move(value)));
}

}  // namespace

void Extras::open_dialog(Answer answer) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      kDialogTitle, window_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  // Restricts the choice to files with local paths, which is all the page can open.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_add_filter(chooser, recordings_filter());  // takes the floating reference
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new DialogRun{dialog, std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run);
  // show, not run: the page's other commands and progress go on while the dialog is open
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Extras::drag_over(bool over) {
  // Motion fires over and over, but only a change is sent: {"over":true} once on entry,
  // {"over":false} on leave or drop.
  if (over == over_) return;
  over_ = over;
  send_drop({{"over", over}});
}

namespace {

// What the page hears of files to open. A set with a name that can't be handed on is refused
// whole: opening part of what the user chose would look as if the rest had been lost.
nlohmann::ordered_json drop_message(std::vector<std::string> paths) {
  if (auto refusal = first_name_refusal(paths)) return {{"refused", *refusal}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& p : paths) list.push_back(std::move(p));
  return {{"drop", std::move(list)}};
}

}  // namespace

void Extras::dropped(std::vector<std::string> paths) {
  // Unlike open_paths this neither skips an empty list nor queues. Without a channel the message
  // is lost, as it is for hovering.
  send_drop(drop_message(std::move(paths)));
}

void Extras::open_paths(std::vector<std::string> paths) {
  if (paths.empty()) return;
  auto message = drop_message(std::move(paths));
  // Files from a start before the page watches are kept in waiting_, in order, until
  // shell_watch_drop.
  if (drop_channel_) {
    send_drop(message);
  } else {
    waiting_.push_back(std::move(message));
  }
}

void Extras::send_drop(const nlohmann::ordered_json& message) {
  // The message goes out as compact JSON text. Without a channel it is dropped.
  if (drop_channel_) outbox_->send(*drop_channel_, compact(message));
}

}  // namespace app::shell
