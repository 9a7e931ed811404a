/*
 * Implements the GTK tray port on an Ayatana AppIndicator. create makes the private image folder;
 * show writes the first PNG, builds the indicator, attaches a menu made by build_menu and installs
 * a session-bus filter that turns a secondary activation into the toggle callback. Later changes
 * to the menu, status label, image and title run through call_on_main and report kUnavailable when
 * that call yields nothing. Image files are named by a hash of their pixels, so a state seen
 * before reuses its file.
 */
#include "shell/gtk/tray.h"

#include <glib/gstdio.h>

#include <fmt/format.h>

#include "shell/texts.h"

namespace ormavel::ui::gtk {
namespace {

// Error text for any port call whose main-loop work did not run or found no indicator.
constexpr std::string_view kUnavailable = "Tray icon is not available";

class GtkStatusEntry final : public TrayStatusEntry {
 public:
  // Keeps its own reference on the disabled status item, so its label can still be changed after
  // the menu has been built.
  explicit GtkStatusEntry(GtkWidget* item) : item_(GObjectPtr<GtkWidget>::ref(item)) {}
  std::expected<void, std::string> set_text(std::string_view text) override {
    GtkWidget* item = item_.get();
    std::string label(text);
    // The text is copied into an owned string captured by value, so the main-loop call does not
    // rely on the caller's view.
    auto done = call_on_main<bool>([item, label] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str());
      return true;
    });
    if (!done) return std::unexpected(std::string(kUnavailable));
    return {};
  }

 private:
  GObjectPtr<GtkWidget> item_;
};

class GtkTrayMenu final : public TrayMenu {
 public:
  GtkTrayMenu(GtkWidget* menu, std::shared_ptr<TrayStatusEntry> status)
      : menu_(GObjectPtr<GtkWidget>::ref(menu)), status_(std::move(status)) {}
  std::shared_ptr<TrayStatusEntry> status_entry() override { return status_; }
  GtkMenu* menu() const { return GTK_MENU(menu_.get()); }

 private:
  GObjectPtr<GtkWidget> menu_;
  std::shared_ptr<TrayStatusEntry> status_;
};

// A stable name per distinct image, so each state's file is written once.
std::string image_name(const Raster& image) {
  // Starts from a fixed 64-bit seed and, for each RGBA byte, xors the byte in and multiplies by a
  // fixed constant, wrapping modulo 2^64. An empty image keeps the seed. Width and height are not
  // hashed, so only the pixel bytes decide the name.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::uint8_t byte : image.rgba) hash = (hash ^ byte) * 1099511628211ull;
  // Sixteen zero-padded hex digits; a hash equal to 0xab gives "ormavel-tray-00000000000000ab".
  return fmt::format("ormavel-tray-{:016x}", hash);
}

}  // namespace

std::expected<std::unique_ptr<GtkTray>, std::string> GtkTray::create(std::string indicator_id, MenuHandler on_menu,
                                                                     std::function<void()> on_toggle) {
  // g_mkdtemp_full overwrites the XXXXXX in place, so on success `pattern` holds the real folder
  // path. The tray owns this folder and deletes it in its destructor.
  std::string pattern = std::string(g_get_user_runtime_dir()) + "/ormavel-ui-XXXXXX";
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    // errno here is the one left by the failed g_mkdtemp_full.
    return std::unexpected(fmt::format("{}: {}", pattern, g_strerror(errno)));
  }
  // The constructor is private, so the object is made with new rather than make_unique.
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(indicator_id), pattern, std::move(on_menu), std::move(on_toggle)));
}

GtkTray::GtkTray(std::string indicator_id, std::filesystem::path folder, MenuHandler on_menu,
                 std::function<void()> on_toggle)
    : indicator_id_(std::move(indicator_id)),
      folder_(std::move(folder)),
      on_menu_(std::move(on_menu)),
      on_toggle_(std::move(on_toggle)) {}

GtkTray::~GtkTray() {
  // The filter exists only if show obtained a bus. Removing it first stops the bus from calling
  // back into a destroyed tray.
  if (bus_) g_dbus_connection_remove_filter(bus_.get(), filter_id_);
  std::error_code ignored;
  // The error_code overload keeps the cleanup from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::expected<std::string, std::string> GtkTray::write_png(const Raster& image) {
  const std::string name = image_name(image);
  const std::filesystem::path file = folder_ / (name + ".png");
  std::error_code ec;
  // A file under this name only appears through the rename below, so an existing one is complete
  // and is reused.
  if (std::filesystem::exists(file, ec)) return file.string();
  // The pixbuf borrows image.rgba with no destroy function and is dropped before returning. Rows
  // are 4 bytes per pixel, so a 22×22 image has a rowstride of 88.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(image.width), static_cast<int>(image.height),
                                                        static_cast<int>(image.width * 4), nullptr, nullptr));
  GError* error = nullptr;
  // The image is saved under a ".part" name and then renamed, so the final name never points at a
  // half-written file.
  const std::string temporary = file.string() + ".part";
  if (!gdk_pixbuf_save(pixbuf.get(), temporary.c_str(), "png", &error, nullptr)) {
    std::string text = error ? error->message : "cannot write the tray image";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  if (g_rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(std::string(g_strerror(errno)));
  return file.string();
}

std::expected<void, std::string> GtkTray::show(const Raster& image, std::shared_ptr<TrayMenu> menu) {
  auto icon = write_png(image);
  if (!icon) return std::unexpected(icon.error());
  // Each call replaces any earlier indicator. The image folder is passed as the indicator's icon
  // theme path.
  indicator_.reset(app_indicator_new_with_path(indicator_id_.c_str(), icon->c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str()));
  if (!indicator_) return std::unexpected(std::string(kUnavailable));
  app_indicator_set_title(indicator_.get(), "Ormavel");
  attach_menu(std::move(menu));
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  // The indicator library acts on a middle click only through a visible,
  // enabled menu entry, which would also be a plain click; the call itself is
  // seen here instead, on the bus connection the library shares.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    bus_.reset(bus);
    // GDBus runs filters off the main loop, so the handler only posts on_toggle_ there. It returns
    // the message unchanged, so the library still handles the call.
    filter_id_ = g_dbus_connection_add_filter(
        bus,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
              g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0 &&
              (g_strcmp0(g_dbus_message_get_member(message), "SecondaryActivate") == 0 ||
               g_strcmp0(g_dbus_message_get_member(message), "XAyatanaSecondaryActivate") == 0)) {
            auto* tray = static_cast<GtkTray*>(self);
            run_on_main([tray] { tray->on_toggle_(); });
          }
          return message;
        },
        this, nullptr);
  }
  return {};
}

void GtkTray::attach_menu(std::shared_ptr<TrayMenu> menu) {
  // Precondition: `menu` was made by build_menu, because it is cast to GtkTrayMenu without a
  // check.
  auto* gtk_menu = static_cast<GtkTrayMenu*>(menu.get());
  app_indicator_set_menu(indicator_.get(), gtk_menu->menu());
  // Holding the menu here keeps its widgets alive for as long as the indicator shows them.
  menu_ = std::move(menu);
}

std::expected<std::shared_ptr<TrayMenu>, std::string> GtkTray::build_menu(ShellLanguage language, TrayState state) {
  // The widgets are made inside the main-loop call, and `this` is captured for the activate
  // handlers.
  auto built = call_on_main<std::shared_ptr<TrayMenu>>([this, language, state]() -> std::shared_ptr<TrayMenu> {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* status = nullptr;
    for (std::string_view id : kTrayMenuIds) {
      GtkWidget* item = nullptr;
      // An empty id in kTrayMenuIds marks a separator.
      if (id.empty()) {
        item = gtk_separator_menu_item_new();
      } else if (id == "status") {
        // The status line shows the state text and cannot be clicked. It is remembered so that
        // GtkStatusEntry can relabel it later.
        item = status = gtk_menu_item_new_with_label(std::string(tray_state_text(language, state)).c_str());
        gtk_widget_set_sensitive(item, FALSE);
      } else {
        item = gtk_menu_item_new_with_label(std::string(tray_menu_text(language, id)).c_str());
        // `id` is a view into kTrayMenuIds and is handed to on_menu_ on each activation.
        connect_signal<void(GtkMenuItem*)>(item, "activate", [this, id](GtkMenuItem*) { on_menu_(id); });
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }
    auto result = std::make_shared<GtkTrayMenu>(menu, std::make_shared<GtkStatusEntry>(status));
    // gtk_menu_new returns a floating reference; here it is sunk and then released on the next
    // line.
    g_object_ref_sink(menu);
    g_object_unref(menu);  // the GtkTrayMenu holds the one reference
    return result;
  });
  if (!built) return std::unexpected(std::string(kUnavailable));
  return *built;
}

std::expected<void, std::string> GtkTray::set_menu(std::shared_ptr<TrayMenu> menu) {
  auto done = call_on_main<bool>([this, menu] {
    // Before show there is no indicator; false becomes kUnavailable below.
    if (!indicator_) return false;
    attach_menu(menu);
    return true;
  });
  if (!done || !*done) return std::unexpected(std::string(kUnavailable));
  return {};
}

std::expected<void, std::string> GtkTray::set_image(const Raster& image) {
  // The inner result carries write_png's own error, so a failed save reports its message rather
  // than kUnavailable.
  auto done = call_on_main<std::expected<void, std::string>>([this, &image]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string(kUnavailable));
    auto icon = write_png(image);
    if (!icon) return std::unexpected(icon.error());
    app_indicator_set_icon_full(indicator_.get(), icon->c_str(), "Ormavel");
    return {};
  });
  if (!done) return std::unexpected(std::string(kUnavailable));
  return *done;
}

std::expected<void, std::string> GtkTray::set_tooltip(std::string_view text) {
  std::string title(text);
  auto done = call_on_main<bool>([this, title] {
    if (!indicator_) return false;
    app_indicator_set_title(indicator_.get(), title.c_str());
    return true;
  });
  if (!done || !*done) return std::unexpected(std::string(kUnavailable));
  return {};
}

}  // namespace ormavel::ui::gtk
