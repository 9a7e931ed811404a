// Desktop notices through the session's notification server (libnotify over
// org.freedesktop.Notifications), under the application name "Ormavel".
//
// Thread-safe: notices from several threads are sent one at a time.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/ports.h"

namespace ormavel::ui {

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier() = default;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows one notice. The body is markup-escaped when the server reads markup in
  // bodies, so plan names and daemon texts show as written; the summary is plain
  // text for every server. Fails with the server's or the bus's error text.
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  std::mutex mutex_;
};

}  // namespace ormavel::ui
