/*
 * Runs web-view commands on a fixed pool of worker threads fed by a bounded queue under one mutex
 * and condition variable. invoke filters out unknown names, queues the rest and wakes one worker;
 * each worker runs the command, wipes its arguments and calls the reply. The destructor sets
 * stopping_, wakes all workers and joins them once the queue is drained.
 */
#include "commands/dispatcher.h"

#include "commands/arguments.h"

namespace ormavel::ui {

Dispatcher::Dispatcher(CommandContext context, std::size_t workers) : context_(context) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool Dispatcher::invoke(std::string_view name, std::string args_json, ReplyFn reply) {
  if (!is_command_name(name)) return false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queue_.size() < kQueueLimit) {
      queue_.push_back(Task{std::string(name), std::move(args_json), std::move(reply)});
      wake_.notify_one();
      return true;
    }
  }
  // Runs on the caller's thread when the queue is full or the dispatcher is stopping, and still
  // returns true because the name was valid.
  reply(std::unexpected("Command " + std::string(name) + " rejected: too many commands waiting"));
  return true;
}

void Dispatcher::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Returns only when the queue is empty, so after stopping_ is set the remaining tasks still
      // run before the thread exits.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    auto outcome = run_command(context_, task.name, task.args);
    // The arguments may hold a recovery phrase.
    wipe(task.args);
    task.reply(outcome ? std::move(*outcome) : std::unexpected("Command " + task.name + " not found"));
  }
}

}  // namespace ormavel::ui
