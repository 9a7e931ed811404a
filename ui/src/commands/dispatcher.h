// The command dispatcher of the web view: an exact-match table of the 37 command
// names, argument decoding, and a bounded worker pool that runs each command body
// and hands its outcome to a reply callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/daemon_state.h"
#include "commands/ports.h"

namespace ormavel::ui {

using ReplyFn = std::function<void(InvokeOutcome)>;  // called exactly once, on a worker thread

// What the commands reach; every member outlives the Dispatcher. The product name
// and version of get_app_info come from <ormavel/ui/version.h>.
struct CommandContext {
  DaemonState& daemon;
  ShellPort& shell;
  StartAtLogin& start_at_login;
  Notifier& notifier;
  UpdatePort& updates;
};

// Runs one command to its outcome on the calling thread; nullopt for an unknown name.
std::optional<InvokeOutcome> run_command(CommandContext& context, std::string_view name,
                                         std::string_view args_json);
// True when `name` is one of the 37 commands (exact, case-sensitive).
bool is_command_name(std::string_view name);

class Dispatcher {
 public:
  static constexpr std::size_t kQueueLimit = 1024;

  explicit Dispatcher(CommandContext context, std::size_t workers = 16);
  ~Dispatcher();  // stops taking work, lets queued tasks finish, joins
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // true: `name` is one of the 37 commands; the invocation is queued and `reply`
  // runs once, later, on a worker. false: nothing was done; the shell rejects with
  // "Command {} not found". Never blocks: with the queue full the reply is the
  // rejection "Command {} rejected: too many commands waiting", on the calling thread.
  bool invoke(std::string_view name, std::string args_json, ReplyFn reply);

 private:
  struct Task {
    std::string name;
    std::string args;
    ReplyFn reply;
  };
  void work();

  CommandContext context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ormavel::ui
