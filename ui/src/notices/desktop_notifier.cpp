/*
 * Sends desktop notices through libnotify. A mutex serialises each call. The library is started on
 * the first call, and texts are made valid UTF-8 before they are sent. The body is escaped only
 * when the server reports body markup.
 */
#include "notices/desktop_notifier.h"

#include <memory>

#include <libnotify/notify.h>

namespace ormavel::ui {
namespace {

constexpr const char* kApplicationName = "Ormavel";

// Lets GText release g_utf8_make_valid and g_markup_escape_text results with g_free.
struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// D-Bus carries only valid UTF-8; a stray byte becomes U+FFFD instead of failing the call.
GText valid_utf8(std::string_view text) { return GText(g_utf8_make_valid(text.data(), gssize(text.size()))); }

// Queries the server's capability list on every call and frees the list and its strings.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

std::expected<void, std::string> DesktopNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // The library starts lazily under the lock, so two threads never start it at once.
  if (!notify_is_initted() && !notify_init(kApplicationName)) {
    return std::unexpected(std::string("the notification library could not start"));
  }
  GText summary = valid_utf8(title);
  GText text = valid_utf8(body);
  if (server_reads_body_markup()) text.reset(g_markup_escape_text(text.get(), -1));

  NotifyNotification* notice = notify_notification_new(summary.get(), text.get(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notice, &error);
  // The notice is released whether or not it was shown.
  g_object_unref(notice);
  if (shown) return {};
  // A failure without a GError still yields a message.
  std::string message = error != nullptr ? error->message : "the notification server did not show the notice";
  g_clear_error(&error);
  return std::unexpected(std::move(message));
}

}  // namespace ormavel::ui
