#include "shell/gtk/main_window.h"

#include <fmt/format.h>

#include "ormavel/core/json/value.h"
#include "ormavel/core/json/writer.h"
#include "ormavel/ui/version.h"
#include "shell/assets.h"
#include "shell/link_allow_list.h"
#include "shell/permissions.h"
#include "shell/ui_log.h"

namespace ormavel::ui::gtk {
namespace {

// Runs in the top frame before the page's scripts. invoke posts {name, args} as JSON text, then
// resolves with the answer's ok member or throws its err. listen stores the callback under a fresh
// id, registers that id with the shell, and returns a function that removes it in both places.
// __dispatch is what emit calls. The object is frozen and the property is neither writable nor
// configurable, so the page cannot replace it.
constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__ORMAVEL__) return;
  const handler = window.webkit.messageHandlers.ormavel;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (name, args = {}) =>
    handler.postMessage(JSON.stringify({ name, args })).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  const listen = async (event, callback) => {
    const id = nextId++;
    listeners.set(id, { event, callback });
    await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
    return () => {
      listeners.delete(id);
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  };
  const dispatch = (event, payload) => {
    for (const entry of listeners.values()) {
      if (entry.event !== event) continue;
      // The page's listeners take the event's payload itself.
      try { entry.callback(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__ORMAVEL__", {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false, configurable: false,
  });
})();
)JS";

// value_json is inserted as JSON text unquoted: ok_text("null") gives {"ok":null}; err_text quotes
// its message as a JSON string.
std::string ok_text(std::string_view value_json) { return fmt::format(R"({{"ok":{}}})", value_json); }
std::string err_text(std::string_view message) { return fmt::format(R"({{"err":{}}})", core::json::quote(message)); }

const core::json::Value* member(const core::json::Value& args, std::string_view key) { return args.find(key); }

// Only a member holding the parser's unsigned-integer alternative counts; a missing member or any
// other kind gives none.
std::optional<std::uint64_t> unsigned_member(const core::json::Value& args, std::string_view key) {
  const core::json::Value* value = args.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(&value->data)) return *number;
  return std::nullopt;
}

}  // namespace

// One pending answer to the page; sent at most once, on the main loop.
struct MainWindow::Reply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  bool sent = false;
  // Takes its own references on the WebKit reply and the JS context, so the answer can be sent
  // after the signal handler has returned.
  Reply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)) {}
  ~Reply() {
    // The page's promise is settled even when nothing answered, with this error.
    if (!sent) send(err_text("The shell stopped before the command ended"));
    webkit_script_message_reply_unref(reply);
  }
  void send(const std::string& text) {
    // A second send is ignored, so each page call gets exactly one answer.
    if (sent) return;
    sent = true;
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
  void answer(const InvokeOutcome& outcome) { send(outcome ? ok_text(*outcome) : err_text(outcome.error())); }
};

MainWindow::MainWindow(GtkApplication* application, Dispatcher& dispatcher, const Raster& icon,
                       std::function<void()> on_destroyed)
    : dispatcher_(dispatcher), on_destroyed_(std::move(on_destroyed)) {
  // A fresh web context, so the scheme handler and security flags set next belong to this view's
  // context alone.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "ormavel",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<MainWindow*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages from the scheme count as a secure origin and may make CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "ormavel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ormavel");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A user script is a boxed type with its own reference count, not a GObject.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // A null world name puts the handler in the default script world, where the bridge script also
  // runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ormavel", nullptr);
  // The ::ormavel detail limits this handler to that message handler's posts; returning TRUE tells
  // WebKit the reply will be sent, possibly later.
  connect_signal<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      content, "script-message-with-reply-received::ormavel",
      [this](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
        return on_message(message, reply);
      });

  WebKitSettings* settings = webkit_settings_new();
#if ORMAVEL_UI_DEVELOPER
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  // The view holds its own references now, so the creation references are released.
  g_object_unref(context);
  g_object_unref(content);
  g_object_unref(settings);

  connect_signal<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
      view_, "decide-policy", [](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) -> gboolean {
        // New windows are always refused, and navigations to URIs that are not app pages are
        // ignored, so outside links never load in the view; other decisions keep WebKit's default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (uri == nullptr || !is_app_page(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
        return FALSE;
      });

  GtkWidget* window = gtk_application_window_new(application);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, std::string(build::product_name).c_str());
  gtk_window_set_default_size(window_, 1024, 768);
  GdkGeometry minimum{};
  minimum.min_width = 900;
  minimum.min_height = 600;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // Wraps the icon's RGBA bytes without copying: 8 bits per channel with alpha, rows of width × 4
  // bytes, so a 256-pixel-wide icon has 1024-byte rows.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                        static_cast<int>(icon.width * 4), nullptr, nullptr));
  gtk_window_set_icon(window_, pixbuf.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

  // TRUE stops the default close, so the window only hides and the program keeps running from the
  // tray.
  connect_signal<gboolean(GtkWidget*, GdkEvent*)>(window, "delete-event", [](GtkWidget* widget, GdkEvent*) -> gboolean {
    write_ui_log("Window close requested - hiding to tray");
    gtk_widget_hide(widget);
    return TRUE;
  });
  connect_signal<void(GtkWidget*)>(window, "destroy", [this](GtkWidget*) {
    // With both cleared, the window methods find nothing after destruction; the application's
    // callback then runs.
    window_ = nullptr;
    view_ = nullptr;
    if (on_destroyed_) on_destroyed_();
  });

  // The theme setting as found at construction; set_theme restores it when the page passes null.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  initial_dark_ = dark;

  webkit_web_view_load_uri(view_, "ormavel://app/");
  gtk_widget_show_all(window);
}

void MainWindow::show_and_focus() {
  if (window_ == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window_));
  // Presenting would also restore a minimised window; only a second start does that.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
  gtk_window_present(window_);
}

void MainWindow::toggle() {
  if (window_ == nullptr) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gtk_widget_hide(GTK_WIDGET(window_));
  } else {
    show_and_focus();
  }
}

bool MainWindow::showing_app_page() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_app_page(uri);
}

void MainWindow::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset* asset = nullptr;
  // Requests outside the app origin, or with no matching row, get a not-found error.
  if (uri != nullptr && is_app_page(uri)) {
    // The path as sent, still percent-encoded; the lookup decodes it.
    std::string_view rest = std::string_view(uri).substr(kAppOrigin.size());
    // Query and fragment are cut off: "/settings?tab=2" looks up "/settings".
    rest = rest.substr(0, rest.find_first_of("?#"));
    asset = lookup_asset(embedded_asset_table(), rest);
  }
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    write_ui_log(bytes.error());
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The string moves to the heap and the GBytes frees it. The memory stream keeps its own
  // reference to the bytes, so ours is dropped once the size is read.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            +[](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  const auto size = static_cast<gint64>(g_bytes_get_size(data));
  g_bytes_unref(data);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  std::string type(content_type(asset->key));
  // Text types get a UTF-8 charset: "text/css" is sent as "text/css; charset=utf-8".
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Only HTML documents carry the policy; scripts and other files run under the policy of the page
  // that loads them.
  if (type.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(embedded_asset_table(), *asset).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean MainWindow::on_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Shared, so the reply can follow the command to a worker or a dialog while this handler returns
  // at once.
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(message));
  // Messages from any page other than the app's own are refused before their content is read.
  if (!showing_app_page()) {
    reply->send(err_text("Command refused: the page is not the application"));
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    reply->send(err_text("Command refused: the message is not text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  auto parsed = core::json::parse(raw);
  g_free(raw);
  const core::json::Value* name = parsed ? parsed->find("name") : nullptr;
  if (!parsed || name == nullptr || name->string() == nullptr) {
    reply->send(err_text("Command refused: the message has no command name"));
    return TRUE;
  }
  const core::json::Value* args = parsed->find("args");
  // A missing or null args becomes "{}"; any other value is passed on as its JSON text.
  std::string args_json = args == nullptr || args->is_null() ? "{}" : core::json::to_text(*args);
  const std::string& command = *name->string();
  // plugin: names never reach the dispatcher. facility_allowed checks them against this window's
  // label and current URI, then they run here on the main loop.
  if (command.starts_with("plugin:")) {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!facility_allowed(command, kMainWindowLabel, uri ? uri : "")) {
      reply->send(err_text(fmt::format("{} not allowed", command)));
      return TRUE;
    }
    run_facility(command, args_json, reply);
    return TRUE;
  }
  // The reply moves to the main loop whole, so it is never released on a worker.
  bool queued = dispatcher_.invoke(command, std::move(args_json), [shared = reply](InvokeOutcome outcome) mutable {
    run_on_main([shared = std::move(shared), outcome = std::move(outcome)] { shared->answer(outcome); });
  });
  // The dispatcher did not queue the name, so the page is told at once that it is unknown.
  if (!queued) reply->send(err_text(fmt::format("Command {} not found", command)));
  return TRUE;
}

void MainWindow::run_facility(const std::string& name, const std::string& args_json, std::shared_ptr<Reply> reply) {
  auto parsed = core::json::parse(args_json);
  // Every facility needs an object as arguments; the "{}" given for a missing args passes.
  if (!parsed || parsed->object() == nullptr) return reply->send(err_text("invalid arguments"));
  const core::json::Value& args = *parsed;
  if (name == "plugin:app|version") return reply->send(ok_text(core::json::quote(build::version)));
  if (name == "plugin:event|listen") {
    auto id = unsigned_member(args, "handler");
    const core::json::Value* event = member(args, "event");
    if (!id || event == nullptr || event->string() == nullptr) return reply->send(err_text("invalid listener"));
    // Only ids are kept, since the page holds the callbacks; emit sends nothing while this set is
    // empty.
    listener_ids_.insert(*id);
    return reply->send(ok_text(std::to_string(*id)));
  }
  if (name == "plugin:event|unlisten") {
    if (auto id = unsigned_member(args, "eventId")) listener_ids_.erase(*id);
    return reply->send(ok_text("null"));
  }
  if (name == "plugin:window|set_theme") {
    const core::json::Value* value = member(args, "value");
    // An absent or null value restores the theme seen at construction. "dark" and "light" set the
    // theme; any other value is refused and leaves it unchanged.
    gboolean dark = initial_dark_.value_or(FALSE);
    if (value != nullptr && value->string() != nullptr) {
      if (*value->string() == "dark") {
        dark = TRUE;
      } else if (*value->string() == "light") {
        dark = FALSE;
      } else {
        return reply->send(err_text("unknown theme"));
      }
    } else if (value != nullptr && !value->is_null()) {
      return reply->send(err_text("unknown theme"));
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return reply->send(ok_text("null"));
  }
  if (name == "plugin:path|resolve_directory") {
    auto directory = unsigned_member(args, "directory");
    std::optional<GUserDirectory> kind;
    // Only these three numbers are accepted, mapped to the documents, pictures and desktop
    // folders; anything else is refused.
    if (directory == 6u) kind = G_USER_DIRECTORY_DOCUMENTS;
    if (directory == 8u) kind = G_USER_DIRECTORY_PICTURES;
    if (directory == 18u) kind = G_USER_DIRECTORY_DESKTOP;
    if (!kind) return reply->send(err_text("unknown path"));
    const char* path = g_get_user_special_dir(*kind);
    if (path == nullptr) return reply->send(err_text("The folder is not available"));
    return reply->send(ok_text(core::json::quote(path)));
  }
  if (name == "plugin:shell|open") {
    const core::json::Value* path = member(args, "path");
    // Only addresses the allow list accepts are opened, through the desktop's default handler for
    // the URI.
    if (path == nullptr || path->string() == nullptr || !build_link_allow_list().allows(*path->string())) {
      return reply->send(err_text("The address is not allowed"));
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(path->string()->c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "The address could not be opened";
      g_clear_error(&error);
      return reply->send(err_text(text));
    }
    return reply->send(ok_text("null"));
  }
  if (name == "plugin:dialog|open") {
    const core::json::Value* options = member(args, "options");
    const core::json::Value* directory = options ? options->find("directory") : nullptr;
    // Only the exact boolean true in options.directory passes, so the chooser always picks a
    // folder.
    if (directory == nullptr || directory->data != core::json::Value::Data(true)) {
      return reply->send(err_text("Only a folder can be chosen"));
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The answer is the chosen folder's path, or null on cancel or when there is no path; the
    // creation reference to the chooser is then released.
    connect_signal<void(GtkNativeDialog*, gint)>(chooser, "response", [reply](GtkNativeDialog* dialog, gint response) {
      if (response == GTK_RESPONSE_ACCEPT) {
        char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        reply->send(folder ? ok_text(core::json::quote(folder)) : ok_text("null"));
        g_free(folder);
      } else {
        reply->send(ok_text("null"));
      }
      g_object_unref(dialog);
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  // Plugin names that passed the permission check but have no case above are refused here.
  reply->send(err_text(fmt::format("{} not allowed", name)));
}

void MainWindow::emit(std::string event, std::string payload_json) {
  run_on_main([this, event = std::move(event), payload = std::move(payload_json)] {
    // Nothing is evaluated before the page registers a listener, or while the view shows another
    // page. The payload goes in as raw text, so it must already be valid JSON.
    if (listener_ids_.empty() || !showing_app_page()) return;
    std::string script =
        fmt::format("window.__ORMAVEL__ && window.__ORMAVEL__.__dispatch({}, {});", core::json::quote(event), payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace ormavel::ui::gtk
