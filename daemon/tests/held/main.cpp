// A test build of the daemon whose restores stop for good at one rename of a
// verified file, so that a test can kill the process in the middle of a
// batch: ORMAVEL_TEST_HOLD_RENAME is the 1-based rename to stop at, and the
// file ORMAVEL_TEST_HOLD_MARK is written once the process waits there.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "restore/durable_files.h"
#include "startup/run_daemon.h"

namespace {

namespace restore = ormavel::daemon::restore;

class HeldFileLayer : public restore::DurableFileLayer {
 public:
  HeldFileLayer(long hold_at, std::string mark) : hold_at_(hold_at), mark_(std::move(mark)) {}

  std::expected<void, ormavel::core::IoError> publish(ormavel::platform::TemporaryFile& file,
                                                      std::string_view name) override {
    if (++renames_ == hold_at_) {
      std::ofstream(mark_) << "held\n";
      // Until the test kills the process.
      never_.get_future().wait();
    }
    return DurableFileLayer::publish(file, name);
  }

 private:
  const long hold_at_;
  const std::string mark_;
  std::atomic<long> renames_{0};
  std::promise<void> never_;
};

}  // namespace

int main() {
  namespace startup = ormavel::daemon::startup;
  if (auto blocked = startup::block_shutdown_signals(); !blocked) {
    std::fprintf(stderr, "%s\n", blocked.error().c_str());
    return 1;
  }
  startup::DaemonSeams seams;
  const char* hold_at = std::getenv("ORMAVEL_TEST_HOLD_RENAME");
  const char* mark = std::getenv("ORMAVEL_TEST_HOLD_MARK");
  if (hold_at != nullptr && mark != nullptr) {
    seams.restore.files = std::make_shared<HeldFileLayer>(std::atol(hold_at), mark);
  }
  auto result = startup::run_daemon(seams);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
