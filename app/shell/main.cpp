// The program: the application state, the autosave thread and the window, brought up in that
// order, and brought down so that nothing the user did is lost when the window closes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/commands.h"
#include "app/shell/glib_runtime.h"
#include "app/shell/lifecycle.h"
#include "app/shell/window.h"
#include "app/state.h"
#include "core/base/clock.h"

namespace {

constexpr int kFailedStart = 101;
// Long commands are asked to stop when the window closes; a worker that is still busy after
// this long (a catalogue request, say) is left to the end of the process.
constexpr std::chrono::seconds kWorkerGrace{10};

struct Program {
  std::shared_ptr<app::SharedApp> shared;
  app::shell::GlibRuntime runtime;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<app::shell::Window> window;
};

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
}

}  // namespace

int main() {
  auto opened = app::SharedApp::open();
  if (!opened) {
    std::fprintf(stderr, "Platterhand can't start: %s\n", opened.error().c_str());
    return 1;
  }
  Program program;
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
    std::fprintf(stderr,
                 "error while running Platterhand: cannot open the display (is DISPLAY set?)\n");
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
  // and then the review's last edits and a take in progress are written out.
  program.runtime.attach(nullptr);
  program.window.reset();
  app::shell::end_run(*program.shared, program.runtime, std::move(autosave), kWorkerGrace);
  g_object_unref(application);

  if (status != 0) {
    std::fprintf(stderr, "error while running Platterhand: the event loop ended with status %d\n",
                 status);
    return kFailedStart;
  }
  return 0;
}
