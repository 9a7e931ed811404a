/*
 * Runs a batch of indexed steps on the calling thread (slot 0) plus width-1 helper threads that
 * live as long as the pool and sleep between batches. `run` stores the batch under the mutex and
 * bumps `generation_`, which wakes every helper. It then works itself and waits until each helper
 * has counted itself out through `busy_helpers_`. Steps are claimed from the shared atomic
 * `next_`, so each index runs exactly once on whichever thread takes it.
 */
#include "restore/file_pool.h"

#include <algorithm>

namespace ormavel::daemon::restore {

std::size_t clamp_concurrency(std::uint64_t configured) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 1, 32));
}

FileStepPool::FileStepPool(std::size_t width) {
  // A width of 0 is treated as 1, so the pool has no helpers and `run` works alone.
  const std::size_t helpers = std::max<std::size_t>(width, 1) - 1;
  helpers_.reserve(helpers);
  for (std::size_t slot = 1; slot <= helpers; ++slot) helpers_.emplace_back([this, slot] { help(slot); });
}

FileStepPool::~FileStepPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  helpers_.clear();  // joins
}

void FileStepPool::work(std::size_t slot) {
  while (!stop_->load()) {
    // Indices are handed out without the mutex; an index at or past `count_` means the batch is
    // used up for this thread.
    const std::size_t index = next_.fetch_add(1);
    if (index >= count_) return;
    auto done = (*step_)(index, slot);
    if (!done) {
      std::lock_guard lock(mutex_);
      // Only the first failure is kept; raising the stop flag makes every thread leave its loop
      // before claiming another index.
      if (!failure_) failure_ = std::move(done.error());
      stop_->store(true);
    }
  }
}

void FileStepPool::help(std::size_t slot) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // A helper runs once per new generation; comparing with `seen` keeps it from running the
      // same batch twice.
      wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
      if (closing_) return;
      seen = generation_;
    }
    work(slot);
    std::lock_guard lock(mutex_);
    // The last helper to finish wakes `run`, which cannot return, or clear `step_`, while any
    // helper still calls the step.
    if (--busy_helpers_ == 0) done_.notify_all();
  }
}

std::expected<void, std::string> FileStepPool::run(std::size_t count, std::atomic<bool>& stop, const FileStep& step) {
  {
    std::lock_guard lock(mutex_);
    count_ = count;
    stop_ = &stop;
    step_ = &step;
    next_.store(0);
    failure_.reset();
    busy_helpers_ = helpers_.size();
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_helpers_ == 0; });
  step_ = nullptr;
  if (failure_) return std::unexpected(std::move(*failure_));
  return {};
}

std::expected<void, std::string> run_file_steps(std::size_t count, std::size_t width, std::atomic<bool>& stop,
                                                const FileStep& step) {
  // Never more threads than steps: 3 steps at width 8 make a pool of 3, that is 2 helpers.
  FileStepPool pool(std::min(std::max<std::size_t>(width, 1), std::max<std::size_t>(count, 1)));
  return pool.run(count, stop, step);
}

}  // namespace ormavel::daemon::restore
