// ormavel-ui: the desktop program. Start-up runs strictly in order; every
// failure the user can mend before the window exists ends in a fatal box in
// the shell language and exit code 2.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "commands/activity_notices.h"
#include "commands/daemon_state.h"
#include "ormavel/core/auth/local_api_token.h"
#include "ormavel/core/config/loading.h"
#include "ormavel/platform/sized_thread.h"
#include "shell/gtk/application.h"
#include "shell/gtk/fatal_box.h"
#include "shell/shell_locale.h"
#include "shell/texts.h"
#include "shell/tray_icon.h"
#include "shell/ui_log.h"
#include "tray/activity_notice.h"
#include "tray/cloud_probe.h"
#include "update/update_state.h"

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What the application is built from; made on its own large-stack thread.
struct AppContext {
  ormavel::ui::Raster window_icon;
};

}  // namespace

int main() {
  using namespace ormavel;
  using namespace ormavel::ui;

  write_ui_log("=== Ormavel UI Starting ===");
  const ShellLanguage language = detect_ui_language();
  write_ui_log(fmt::format("Shell locale: {}", language_code(language)));

  write_ui_log("Loading configuration...");
  auto config = core::config::load_config();
  if (!config) gtk::show_config_error(language, config.error().message());

  const std::string api_base = daemon_api_base(config->daemon.bind_address, config->daemon.port);
  write_ui_log(fmt::format("Using daemon API URL: {}", api_base));

  auto data_dir = core::config::data_dir(*config);
  if (!data_dir) gtk::show_access_key_error(language, data_dir.error().message());
  auto token = core::auth::ensure_local_api_token(*data_dir);
  if (!token) gtk::show_access_key_error(language, token.error().message());

  // The release base and the state file's path; a bad address is the user's to mend.
  auto update_config = update::program_update_config(config->server.api_url);
  if (!update_config) gtk::show_config_error(language, update_config.error());
  write_ui_log(fmt::format("Update release base URL: {}", update_config->release_base_url));

  auto probe_target = cloud_probe_target(config->server.api_url);
  if (!probe_target) gtk::show_config_error(language, probe_target.error());

  DaemonState daemon(api_base, std::move(*token));
  set_activity_notice_maker(notify_activity);

  std::optional<AppContext> context;
  auto built = platform::run_on_sized_thread(kContextStackBytes, [&] { context = AppContext{product_icon()}; });
  if (!built) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().c_str());
    std::abort();
  }
  if (!context) {
    std::fprintf(stderr, "ormavel-ui: the application context could not be built\n");
    return 101;
  }

  gtk::ShellApplication application(daemon, std::move(context->window_icon), std::move(*probe_target),
                                    std::move(*update_config));
  return application.run();
}
