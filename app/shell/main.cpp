// The program: the application state, the autosave thread and the window, brought up in that
// order, and brought down so that nothing the user did is lost when the window closes. There is
// one window per user: a second start hands the recordings named on its command line to the
// running window and ends.
//   platterhand [recording...]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/commands.h"
#include "app/crash.h"
#include "app/shell/glib_runtime.h"
#include "app/shell/instance.h"
#include "app/shell/lifecycle.h"
#include "app/shell/notice.h"
#include "app/shell/window.h"
#include "app/state.h"
#include "core/base/clock.h"

namespace {

constexpr int kFailedStart = 101;
constexpr int kUsage = 2;
// A second start waits for the running program to take its files or to close; after this long
// it says so on its terminal.
constexpr std::chrono::seconds kNotice{3};
// A running program that has done neither after this long is taken for hung: a start from a
// desktop menu, whose terminal nobody sees, says so in a dialog and ends. Generous: a program
// still coming up or closing (its long commands are given kWorkerGrace) answers well within it.
constexpr std::chrono::seconds kNotResponding{60};
// Long commands are asked to stop when the window closes; a worker that is still busy after
// this long (a catalogue request, say) is left to the end of the process.
constexpr std::chrono::seconds kWorkerGrace{10};

struct Program {
  std::shared_ptr<app::SharedApp> shared;
  app::shell::GlibRuntime runtime;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<app::shell::Window> window;
  std::unique_ptr<app::shell::Instance> instance;  // none when uniqueness could not be set up
  std::vector<std::string> files;                  // from the command line
};

// The recordings named on the command line, made absolute against the current folder so that
// the running program finds them whatever its own folder. Nothing on a usage error.
std::optional<std::vector<std::string>> files_of(int argc, char** argv) {
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg.size() > 1 && arg.front() == '-') {
      std::fprintf(stderr, "Platterhand: unknown option %s\nusage: platterhand [recording...]\n",
                   argv[i]);
      return std::nullopt;
    }
    gchar* absolute = g_canonicalize_filename(argv[i], nullptr);
    files.emplace_back(absolute);
    g_free(absolute);
  }
  return files;
}

// The displays GTK tries, as the user set them: "DISPLAY=:5", "WAYLAND_DISPLAY=wayland-0 or
// DISPLAY=:0"; empty when neither is set.
std::string displays_tried() {
  std::string out;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = g_getenv(name);
    if (!value || !*value) continue;
    if (!out.empty()) out += " or ";
    out += std::string(name) + "=" + value;
  }
  return out;
}

// Says on the terminal and, where a display opens, in a dialog that the running program does not
// answer; the start then ends without a window of its own.
void say_not_responding() {
  std::fprintf(stderr,
               "Platterhand is already running but is not responding: it has neither taken the "
               "files nor closed in %lld s. Close it (or end it, if it stays stuck), then start "
               "Platterhand again.\n",
               static_cast<long long>(kNotResponding.count()));
  if (gtk_init_check(nullptr, nullptr)) app::shell::not_responding_dialog();
}

// One window per user. Nothing when this process goes on to show the window; else its exit
// status, after the files went to the running program (0) or could not (1).
std::optional<int> hand_to_running(Program& program) {
  auto start = app::shell::start_or_hand_over(
      app::shell::instance_dir(), program.files, kNotice,
      [] {
        std::fprintf(stderr,
                     "Platterhand is already running; waiting for it to take the files or to close…\n");
      },
      kNotResponding);
  if (start.first) {
    program.instance = std::move(start.first);
    return std::nullopt;
  }
  if (start.handed) return 0;
  if (start.unresponsive) {
    say_not_responding();
    return 1;
  }
  if (start.refused) {
    std::fprintf(stderr, "Platterhand is already running but did not take the files: %s\n",
                 start.error.c_str());
    return 1;
  }
  // Better two windows than none.
  std::fprintf(stderr, "Platterhand: can't make sure only one window runs: %s\n", start.error.c_str());
  return std::nullopt;
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->window) return;
  app::Dispatcher* dispatcher = program->dispatcher.get();
  auto commands = [dispatcher](std::string_view name, const nlohmann::json& args,
                               const app::MakeChannel& channels, app::Answer answer) {
    dispatcher->dispatch(name, args, channels, std::move(answer));
  };
  program->window = std::make_unique<app::shell::Window>(application, commands,
                                                         app::shell::default_window_options());
  program->runtime.attach(program->window->outbox());
  program->window->show();
  program->window->open_files(std::move(program->files));
  if (program->instance) {
    program->instance->serve([program](std::vector<std::string> paths) {
      if (program->window) program->window->open_files(std::move(paths));
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::report_fatal_signals();
  Program program;
  auto files = files_of(argc, argv);
  if (!files) return kUsage;
  program.files = std::move(*files);
  if (auto status = hand_to_running(program)) return *status;

  auto opened = app::SharedApp::open();
  if (!opened) {
    std::fprintf(stderr, "Platterhand can't start: %s\n", opened.error().c_str());
    return 1;
  }
  program.shared = std::move(*opened);

  std::string thread_error;
  auto autosave =
      app::shell::start_autosave(program.shared, core::base::system_clock(), &thread_error);
  if (!autosave) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", thread_error.c_str());
    return kFailedStart;
  }

  // GTK's own start-up would end the process with status 1 and its own words.
  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string tried = displays_tried();
    if (tried.empty()) {
      std::fprintf(stderr,
                   "error while running Platterhand: cannot open a display: DISPLAY and "
                   "WAYLAND_DISPLAY are unset\n");
    } else {
      std::fprintf(stderr, "error while running Platterhand: cannot open the display %s\n",
                   tried.c_str());
    }
    return kFailedStart;
  }

  program.dispatcher = std::make_unique<app::Dispatcher>(program.shared, program.runtime);
  GtkApplication* application =
      gtk_application_new("app.platterhand.desktop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &program);
  // A session that ends (or Ctrl+C in a terminal) closes the window like the user would, so the
  // review's last edits and a take in progress are written out below.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, [](gpointer a) -> gboolean {
      g_application_quit(G_APPLICATION(a));
      return G_SOURCE_CONTINUE;
    }, application);
  }
  // No arguments reach GApplication: the program reads none.
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);

  // The loop has ended: nothing more reaches the page, running long commands are asked to stop,
  // and then the review's last edits and a take in progress are written out. A start from now on
  // finds no window to hand its files to, and shows its own once this program has let go of the
  // lock, after the last save.
  if (program.instance) program.instance->stop_serving();
  program.runtime.attach(nullptr);
  program.window.reset();
  app::shell::end_run(*program.shared, program.runtime, std::move(autosave), kWorkerGrace);
  program.instance.reset();
  g_object_unref(application);

  if (status != 0) {
    std::fprintf(stderr, "error while running Platterhand: the event loop ended with status %d\n",
                 status);
    return kFailedStart;
  }
  return 0;
}
