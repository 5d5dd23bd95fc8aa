/*
 * Shows the user a blocking error dialog saying that the running program holds the lock but does
 * not answer.
 */
#include "app/shell/notice.h"

#include <gtk/gtk.h>

namespace app::shell {

void not_responding_dialog() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", kNotRespondingTitle);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "Its window has neither taken the files nor closed for a minute. Close it (or end it, if "
      "it stays stuck), then start Platterhand again.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Platterhand");
  // Runs a nested loop until the dialog is closed, so it works without any running application
  // loop.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace app::shell
