// The tray icon "main" on an Ayatana AppIndicator (StatusNotifierItem with its
// menu over dbusmenu). Each image is one PNG in a private 0700 folder under
// the user's runtime directory; the tooltip is the indicator's title. The
// indicator reports no left click, so its secondary activation (middle click)
// toggles the window. Create on the main loop; the TrayPort calls may come
// from any thread and are carried out on the main loop.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/gtk/glib_util.h"
#include "shell/tray_ui_state.h"

namespace ormavel::ui::gtk {

class GtkTray final : public TrayPort {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;

  // The image folder is made here; the indicator only by `show`.
  static std::expected<std::unique_ptr<GtkTray>, std::string> create(std::string indicator_id, MenuHandler on_menu,
                                                                     std::function<void()> on_toggle);
  ~GtkTray() override;

  // Creates the indicator with `image`, the tooltip "Ormavel" and `menu`.
  std::expected<void, std::string> show(const Raster& image, std::shared_ptr<TrayMenu> menu);

  std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(ShellLanguage language, TrayState state) override;
  std::expected<void, std::string> set_menu(std::shared_ptr<TrayMenu> menu) override;
  std::expected<void, std::string> set_image(const Raster& image) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;

 private:
  GtkTray(std::string indicator_id, std::filesystem::path folder, MenuHandler on_menu, std::function<void()> on_toggle);
  std::expected<std::string, std::string> write_png(const Raster& image);
  void attach_menu(std::shared_ptr<TrayMenu> menu);

  std::string indicator_id_;
  std::filesystem::path folder_;
  MenuHandler on_menu_;
  std::function<void()> on_toggle_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GDBusConnection> bus_;
  guint filter_id_ = 0;
  std::shared_ptr<TrayMenu> menu_;  // touched on the main loop only
};

}  // namespace ormavel::ui::gtk
