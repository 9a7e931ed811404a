/*
 * Shows a start-up failure and ends the process. The message goes to the UI log and standard error
 * first, so it is kept even without a display. It then appears in a modal error dialog, and the
 * process exits with code 2.
 */
#include "shell/gtk/fatal_box.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/texts.h"
#include "shell/ui_log.h"

namespace ormavel::ui::gtk {

void show_fatal_error(std::string_view caption, std::string_view message) {
  write_ui_log(message);
  const std::string caption_text(caption), message_text(message);
  std::fprintf(stderr, "%s\n%s\n", caption_text.c_str(), message_text.c_str());
  // Without a display gtk_init_check fails, and only the log and standard error carry the message.
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message_text.c_str());
    // GTK 3 message dialogs no longer draw their type's icon; the box shows it as it should.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog),
                                 gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG));
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show_all(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), caption_text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Blocks in the dialog's own loop until the user closes it.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::exit(2);
}

namespace {
[[noreturn]] void show_box(FatalBoxText text, std::string_view error) {
  // The box's sentence and the error text are joined by a blank line.
  show_fatal_error(text.caption, std::string(text.sentence) + "\n\n" + std::string(error));
}
}  // namespace

void show_config_error(ShellLanguage language, std::string_view error) {
  show_box(configuration_box_text(language), error);
}

void show_access_key_error(ShellLanguage language, std::string_view error) {
  show_box(access_key_box_text(language), error);
}

}  // namespace ormavel::ui::gtk
