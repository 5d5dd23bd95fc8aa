// Runs the real window with a check page in place of the page and a table of check commands in
// place of the Dispatcher, then prints what the page saw. Test-only: never part of the program.
//   window_check <mode> <data folder>
// Exits 0 when every check passed, 1 when one failed, 2 on a time-out, 101 without a display.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/glib_runtime.h"
#include "app/shell/instance.h"
#include "app/shell/notice.h"
#include "app/shell/window.h"

namespace {

constexpr guint kTimeoutSeconds = 60;

struct Check {
  std::string mode;
  std::string folder;
  app::shell::GlibRuntime runtime;
  std::unique_ptr<app::shell::Window> window;
  std::unique_ptr<app::shell::Instance> instance;
  int status = 2;
};

// A file name in Latin-1, as old systems wrote them: "café.wav" with the single byte 0xE9.
constexpr const char* kLatin1Name = "caf\xe9.wav";

app::Reply value(nlohmann::ordered_json v) {
  app::Reply r;
  r.value = std::move(v);
  return r;
}

// Finds the open dialog among the toplevels, notes what it shows, and cancels it.
nlohmann::ordered_json cancel_dialog() {
  nlohmann::ordered_json seen = {{"title", nullptr}, {"filter", nullptr}, {"multiple", false}};
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(t->data)) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(t->data);
    seen["title"] = gtk_window_get_title(GTK_WINDOW(t->data));
    if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser)) {
      seen["filter"] = gtk_file_filter_get_name(f);
    }
    seen["multiple"] = gtk_file_chooser_get_select_multiple(chooser) == TRUE;
    gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(tops);
  return seen;
}

// Chooses `path` in the open dialog and accepts it, as a hand would.
nlohmann::ordered_json choose_in_dialog(const std::string& path) {
  GList* tops = gtk_window_list_toplevels();
  bool found = false;
  for (GList* t = tops; t; t = t->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(t->data)) continue;
    found = true;
    GtkWidget* dialog = GTK_WIDGET(t->data);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
    // the folder loads first; then the file is selected and the dialog accepted
    g_timeout_add(1000, [](gpointer d) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_REMOVE;
    }, dialog);
    break;
  }
  g_list_free(tops);
  return found;
}

// The drag in progress, seen from its source: the button is let go only once the page has taken
// the drag (the target's answer sets the context's action), as a hand waits to see the pointer
// change. A release before that answer ends the drag without a drop; on a loaded machine, the
// page's answer came later than any fixed pause.
struct Drag {
  GdkDragContext* context = nullptr;  // from drag-begin to drag-end
  bool moved = false;                 // the pointer reached the page with the button held
  bool released = false;
  int turns = 0;
};

Drag& drag() {
  static Drag d;  // UI thread only
  return d;
}

bool xdotool(const std::vector<std::string>& args, std::string* error, GPid* pid = nullptr) {
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>("xdotool"));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSpawnFlags flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | (pid ? G_SPAWN_DO_NOT_REAP_CHILD : 0));
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, pid, &err)) {
    *error = err ? err->message : "xdotool could not start";
    g_clear_error(&err);
    return false;
  }
  return true;
}

// Each tenth of a second until the button is let go: nudges the pointer over the page (a motion
// makes the target answer again), and lets go once the page took the drag. Gives up after 30 s.
gboolean drag_turn(gpointer) {
  Drag& d = drag();
  if (!d.moved) return G_SOURCE_CONTINUE;
  std::string error;
  bool taken = d.context && gdk_drag_context_get_selected_action(d.context) != 0;
  if (taken || ++d.turns > 300) {
    if (!taken) std::printf("FAIL  the page did not take the drag within 30 s\n");
    d.released = true;
    if (!xdotool({"mouseup", "1"}, &error)) std::printf("FAIL  %s\n", error.c_str());
    return G_SOURCE_REMOVE;
  }
  if (d.turns % 5 == 0) {
    xdotool({"mousemove", d.turns % 10 ? "801" : "800", "500"}, &error);
  }
  return G_SOURCE_CONTINUE;
}

// A small window at the top left that offers a file to drag, as a file manager would.
void show_drag_source(bool latin1) {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 10, 10);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(source), box);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  auto give = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer l) {
    static gchar uri[] = "file:///tmp/platterhand%20check/side%20a.wav";
    static gchar latin1_uri[] = "file:///tmp/platterhand%20check/caf%E9.wav";
    gchar* uris[] = {l ? latin1_uri : uri, nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give), latin1 ? GINT_TO_POINTER(1) : nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) {
    drag().context = GDK_DRAG_CONTEXT(g_object_ref(c));
  }), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
    g_clear_object(&drag().context);
  }), nullptr);
  gtk_widget_show_all(source);
}

// The program's WebKit web process (the page's side): a child of this process.
pid_t web_process() {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && comm.starts_with("WebKitWebProces")) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(proc);
  return found;
}

// Drags from the source window onto the page with the X test extension, as a hand would. With
// `stall`, the page is held still for the first two seconds of the drag, as a loaded machine
// holds it: it answers the drag late.
bool drag_onto_page(bool stall, std::string* error) {
  GPid pid = 0;
  if (!xdotool({"mousemove", "70", "70", "mousedown", "1", "mousemove", "80", "80", "sleep", "0.3",
                "mousemove", "120", "120", "sleep", "0.3", "mousemove", "500", "400", "sleep",
                "0.5", "mousemove", "800", "500"},
               error, &pid)) {
    return false;
  }
  if (stall) {
    pid_t page = web_process();
    if (page <= 0) {
      *error = "the page's web process was not found";
      return false;
    }
    ::kill(page, SIGSTOP);
    g_timeout_add(2000, [](gpointer p) {
      ::kill(GPOINTER_TO_INT(p), SIGCONT);
      return G_SOURCE_REMOVE;
    }, GINT_TO_POINTER(page));
  }
  g_child_watch_add(pid, [](GPid child, gint, gpointer) {
    g_spawn_close_pid(child);
    drag().moved = true;
  }, nullptr);
  g_timeout_add(100, drag_turn, nullptr);
  return true;
}

void report(Check& check, const nlohmann::json& args) {
  bool all = true;
  int count = 0;
  for (const auto& r : args.value("results", nlohmann::json::array())) {
    bool ok = r.value("ok", false);
    all = all && ok;
    ++count;
    std::printf("%s  %s  %s\n", ok ? "ok  " : "FAIL", r.value("name", "").c_str(),
                r.value("detail", "").c_str());
  }
  if (count == 0) {
    std::printf("FAIL  the page reported no checks\n");
    all = false;
  }
  const char* uri = webkit_web_view_get_uri(check.window->view());
  if (!uri || std::strcmp(uri, "app://localhost/index.html") != 0) {
    std::printf("FAIL  the view left the page for %s\n", uri ? uri : "nothing");
    all = false;
  }
  if (check.mode == "zoom-check") {
    double zoom = webkit_web_view_get_zoom_level(check.window->view());
    bool ok = std::fabs(zoom - 1.25) < 1e-9;
    std::printf("%s  view zoom after restart  %g\n", ok ? "ok  " : "FAIL", zoom);
    all = all && ok;
  }
  std::fflush(stdout);
  check.status = all ? 0 : 1;
}

void run_command(Check& check, std::string_view name, const nlohmann::json& args,
                 const app::MakeChannel& channels, app::Answer answer) {
  if (name == "mode") {
    answer(value(check.mode));
  } else if (name == "echo") {
    answer(value(nlohmann::ordered_json::parse(args.dump())));
  } else if (name == "fail") {
    app::Reply r;
    r.kind = app::Reply::Kind::Error;
    r.error = args.value("text", "");
    answer(std::move(r));
  } else if (name == "bytes") {
    app::Reply r;
    r.kind = app::Reply::Kind::Bytes;
    for (std::size_t i = 0; i < args.value("n", 0u); ++i) r.bytes.push_back((i * 7) % 256);
    answer(std::move(r));
  } else if (name == "progress") {
    auto sink = channels(args.value("progress", std::uint64_t{0}));
    int n = args.value("n", 0);
    app::Runtime& runtime = check.runtime;
    // As a long command does: the worker reports, then answers, all through the UI queue.
    runtime.spawn([&runtime, sink, n, answer] {
      for (int i = 0; i < n; ++i) {
        runtime.post_to_ui([sink, i] { sink({{"i", i}}); });
      }
      runtime.post_to_ui([answer, n] { answer(value(n)); });
    });
  } else if (name == "cancel_dialog") {
    // The dialog shows on the next turns of the loop; look for it a moment later.
    auto* pending = new app::Answer(std::move(answer));
    g_timeout_add(300, [](gpointer p) {
      auto* a = static_cast<app::Answer*>(p);
      (*a)(value(cancel_dialog()));
      delete a;
      return G_SOURCE_REMOVE;
    }, pending);
  } else if (name == "choose_latin1") {
    // The dialog shows on the next turns of the loop; look for it a moment later.
    std::string path = check.folder + "/" + kLatin1Name;
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
    auto* pending = new std::pair<app::Answer, std::string>(std::move(answer), path);
    g_timeout_add(300, [](gpointer p) {
      auto* a = static_cast<std::pair<app::Answer, std::string>*>(p);
      a->first(value(choose_in_dialog(a->second)));
      delete a;
      return G_SOURCE_REMOVE;
    }, pending);
  } else if (name == "folder") {
    answer(value(check.folder));
  } else if (name == "drag") {
    std::string error;
    if (drag_onto_page(check.mode == "drop-latin1", &error)) {
      answer(value(nullptr));
    } else {
      app::Reply r;
      r.kind = app::Reply::Kind::Error;
      r.error = error;
      answer(std::move(r));
    }
  } else if (name == "report") {
    report(check, args);
    answer(value(nullptr));
    gtk_widget_destroy(GTK_WIDGET(check.window->gtk_window()));
  } else {
    app::Reply r;
    r.kind = app::Reply::Kind::Error;
    r.error = "unknown check command " + std::string(name);
    answer(std::move(r));
  }
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* check = static_cast<Check*>(data);
  app::shell::WindowOptions options = app::shell::default_window_options();
  const char* folder = static_cast<const char*>(g_object_get_data(G_OBJECT(application), "data"));
  options.data_dir = std::string(folder) + "/web-data";
  options.cache_dir = std::string(folder) + "/web-cache";
  auto commands = [check](std::string_view name, const nlohmann::json& args,
                          const app::MakeChannel& channels, app::Answer answer) {
    run_command(*check, name, args, channels, std::move(answer));
  };
  check->window = std::make_unique<app::shell::Window>(application, commands, options);
  check->runtime.attach(check->window->outbox());
  check->window->show();
  if (check->mode == "drop" || check->mode == "drop-latin1") {
    show_drag_source(check->mode == "drop-latin1");
  }
  if (check->mode == "second-start") {
    // As the program does: later starts of the program hand their files to this window.
    auto claim = app::shell::Instance::claim(app::shell::instance_dir());
    if (!claim.first) {
      std::printf("FAIL  could not be the first start: %s\n",
                  claim.running ? "another one runs" : claim.error.c_str());
    } else {
      check->instance = std::move(claim.first);
      check->instance->serve([check](std::vector<std::string> paths) {
        check->window->open_files(std::move(paths));
      });
      // The shell script waits for this file before it starts the program a second time.
      std::string ready = check->folder + "/serving";
      if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    }
  }
  g_timeout_add_seconds(kTimeoutSeconds, [](gpointer p) {
    auto* c = static_cast<Check*>(p);
    std::printf("FAIL  no report from the page within %u s\n", kTimeoutSeconds);
    c->status = 2;
    gtk_widget_destroy(GTK_WIDGET(c->window->gtk_window()));
    return G_SOURCE_REMOVE;
  }, check);
}

// A later start behind a first window that holds the lock but never answers (here this process,
// whose loop never serves the socket): the start gives up after its wait and the dialog says the
// running Platterhand is not responding. Prints what the dialog showed.
int not_responding_check(const std::string& folder) {
  const std::string dir = folder + "/lock";
  auto holder = app::shell::Instance::claim(dir);
  if (!holder.first) {
    std::printf("FAIL  could not hold the lock: %s\n", holder.error.c_str());
    return 1;
  }
  auto start = app::shell::start_or_hand_over(dir, {"/music/a.wav"}, std::chrono::milliseconds(200),
                                              {}, std::chrono::seconds(1));
  if (!start.unresponsive) {
    std::printf("FAIL  the start did not give up: %s\n", start.error.c_str());
    return 1;
  }
  std::string seen;
  // Once the dialog is on the screen, its words are noted and it is closed as a user would.
  g_timeout_add(100, [](gpointer p) -> gboolean {
    GList* tops = gtk_window_list_toplevels();
    gboolean again = G_SOURCE_CONTINUE;
    for (GList* t = tops; t; t = t->next) {
      if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_mapped(GTK_WIDGET(t->data))) continue;
      gchar* text = nullptr;
      g_object_get(t->data, "text", &text, nullptr);
      *static_cast<std::string*>(p) = text ? text : "";
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CLOSE);
      again = G_SOURCE_REMOVE;
      break;
    }
    g_list_free(tops);
    return again;
  }, &seen);
  app::shell::not_responding_dialog();
  std::printf("dialog: %s\n", seen.c_str());
  return seen == app::shell::kNotRespondingTitle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: window_check bridge|zoom-set|zoom-check|drop|drop-latin1|dialog-latin1|"
                 "second-start|not-responding <data folder>\n");
    return 64;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window_check: cannot open the display\n");
    return 101;
  }
  if (std::strcmp(argv[1], "not-responding") == 0) return not_responding_check(argv[2]);
  Check check;
  check.mode = argv[1];
  check.folder = argv[2];
  GtkApplication* application =
      gtk_application_new("app.platterhand.windowcheck", G_APPLICATION_NON_UNIQUE);
  g_object_set_data(G_OBJECT(application), "data", argv[2]);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &check);
  g_application_run(G_APPLICATION(application), 0, nullptr);
  check.instance.reset();
  check.runtime.attach(nullptr);
  check.runtime.wait_idle(std::chrono::seconds(10));
  check.window.reset();
  g_object_unref(application);
  return check.status;
}
