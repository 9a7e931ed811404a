// The window "main": a WebKitGTK view of the embedded app at ormavel://app/,
// its scheme handler, and the bridge between the page and the commands.
//
// The bridge is a user script (document start, top frame only) that defines
// window.__ORMAVEL__ with invoke(name, args) and listen(event, cb), and a
// script message handler "ormavel" with reply. A message is served only while
// the view shows an ormavel://app/ page; the shell's own facilities
// ("plugin:…") pass the permission check first, every other name goes to the
// dispatcher. Main loop only, except `emit`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "commands/dispatcher.h"
#include "shell/gtk/glib_util.h"
#include "shell/tray_icon.h"

namespace ormavel::ui::gtk {

class MainWindow {
 public:
  // `on_destroyed` runs when the window goes away (not when it is hidden).
  MainWindow(GtkApplication* application, Dispatcher& dispatcher, const Raster& icon,
             std::function<void()> on_destroyed);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  void show_and_focus();
  void toggle();

  // Hands `payload_json` to the page's listeners of `event`; from any thread.
  void emit(std::string event, std::string payload_json);

 private:
  struct Reply;
  void serve(WebKitURISchemeRequest* request);
  gboolean on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void run_facility(const std::string& name, const std::string& args_json, std::shared_ptr<Reply> reply);
  bool showing_app_page() const;

  Dispatcher& dispatcher_;
  GtkWindow* window_ = nullptr;  // owned by GTK (the application keeps it)
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_destroyed_;
  std::set<std::uint64_t> listener_ids_;  // main loop only
  std::optional<gboolean> initial_dark_;
};

}  // namespace ormavel::ui::gtk
