#include "shell/ui_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace ormavel::ui {

void write_ui_log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &local);
  std::string line;
  line.reserve(stamp_size + message.size() + 1);
  line.append(stamp, stamp_size).append(message).push_back('\n');
  int fd = ::open(std::string(kUiLogFileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // O_APPEND makes the single write land whole at the end even with other writers.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace ormavel::ui
