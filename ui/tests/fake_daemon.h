// Test tooling for the command layer: a fake daemon on the shared test server
// (scripted answers, request log, answers held back, cut short after the head, or
// never given) and an InvokeHarness that runs one command through the real
// Dispatcher and hands back its one reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/daemon_state.h"
#include "commands/dispatcher.h"
#include "commands/ports.h"
#include "http_test_server.h"

namespace ormavel::ui::testing {

inline constexpr std::string_view kStatusBody =
    R"({"connected":true,"authenticated":true,"last_backup":null,"current_operation":null,"quota_used":1,)"
    R"("quota_total":2,"user":null,"organization":null,"reauth_required":false,"state_error":null})";
inline constexpr std::string_view kStatusReply =
    R"({"connected":true,"authenticated":true,"reauth_required":false,"state_error":null,"last_backup":null,)"
    R"("current_operation":null,"quota_used":1,"quota_total":2,"user":null,"organization":null,"subscription":null})";

struct Scripted {
  int status = 200;
  std::string body = {};
  bool never_answer = false;  // hold the answer until the fake daemon goes away
  bool cut_after_head = false;
  std::string location = {};  // a Location header
  std::function<void()> on_request = {};  // runs before the answer goes out
};

class FakeDaemon {
 public:
  FakeDaemon()
      : server_([this](const test_http::Request& request) { return answer(request); }) {}
  ~FakeDaemon() { release(); }

  // Lets every held answer go out (and later ones are no longer held).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

  // Answers "METHOD target" (target with its query); GET /api/status answers a
  // valid status unless scripted otherwise; anything else 404.
  void script(std::string method_and_target, Scripted answer) {
    std::lock_guard lock(mutex_);
    script_[std::move(method_and_target)] = std::move(answer);
  }

  std::string base() const { return server_.url(); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<test_http::Request> log() const { return server_.requests(); }
  // The requests apart from the probes of GET /api/status.
  std::vector<test_http::Request> calls() const {
    std::vector<test_http::Request> out;
    for (auto& request : server_.requests()) {
      if (!(request.method == "GET" && request.target == "/api/status")) out.push_back(request);
    }
    return out;
  }

 private:
  test_http::Response answer(const test_http::Request& request) {
    std::unique_lock lock(mutex_);
    const std::string key = request.method + " " + request.target;
    auto found = script_.find(key);
    Scripted scripted;
    if (found != script_.end()) {
      scripted = found->second;
    } else if (key == "GET /api/status") {
      scripted.body = std::string(kStatusBody);
    } else {
      scripted.status = 404;
    }
    if (scripted.on_request) scripted.on_request();
    if (scripted.never_answer) released_cv_.wait(lock, [&] { return released_; });
    test_http::Response response;
    response.status = scripted.status;
    response.body = scripted.body;
    response.cut_short = scripted.cut_after_head;
    if (!scripted.location.empty()) response.headers.emplace_back("Location", scripted.location);
    return response;
  }

  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Scripted> script_;
  test_http::Server server_;
};

class FakeShell final : public ShellPort {
 public:
  std::expected<void, std::string> apply_shell_locale(std::string_view locale) override {
    locales.emplace_back(locale);
    if (locale != "sk" && locale != "cs" && locale != "en") {
      return std::unexpected("Unsupported locale '" + std::string(locale) + "': expected one of sk, cs, en");
    }
    return {};
  }
  std::vector<std::string> locales;
};

class FakeStartAtLogin final : public StartAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() override {
    ++queries;
    if (query_error) return std::unexpected(*query_error);
    return enabled;
  }
  std::expected<void, std::string> enable() override { return change(true); }
  std::expected<void, std::string> disable() override { return change(false); }

  bool enabled = false;
  int queries = 0;
  std::vector<bool> switches;
  std::optional<std::string> query_error;
  // Fails the switch with this text once `fail_after` switches have succeeded.
  std::optional<std::string> switch_error;
  int fail_after = 0;

 private:
  std::expected<void, std::string> change(bool on) {
    if (switch_error && static_cast<int>(switches.size()) >= fail_after) return std::unexpected(*switch_error);
    switches.push_back(on);
    enabled = on;
    return {};
  }
};

class FakeNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    shown.emplace_back(std::string(title), std::string(body));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

class FakeUpdates final : public UpdatePort {
 public:
  InvokeOutcome status() override { return std::string(R"({"state":"idle"})"); }
  InvokeOutcome check_now() override { return std::unexpected(std::string("check failed")); }
  InvokeOutcome install() override { return std::string("null"); }
};

inline core::http::Client short_client(std::chrono::milliseconds timeout = std::chrono::milliseconds(400)) {
  core::http::ClientOptions options;
  options.timeout = timeout;
  return core::http::Client(options);
}

class InvokeHarness {
 public:
  explicit InvokeHarness(std::string api_base, core::http::Client client = make_daemon_client(),
                         std::string token = "t0ken")
      : daemon(std::move(api_base), std::move(token), std::move(client)),
        dispatcher(CommandContext{daemon, shell, start_at_login, notifier, updates}, 2) {
    // Only the fake: the machine's default ports may hold other daemons.
    daemon.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  }

  // Runs one command and waits for its one reply; nullopt when the name is not handled.
  std::optional<InvokeOutcome> invoke(std::string_view name, std::string args = "{}") {
    std::promise<InvokeOutcome> promise;
    auto future = promise.get_future();
    if (!dispatcher.invoke(name, std::move(args), [&](InvokeOutcome outcome) { promise.set_value(std::move(outcome)); }))
      return std::nullopt;
    return future.get();
  }

  DaemonState daemon;
  FakeShell shell;
  FakeStartAtLogin start_at_login;
  FakeNotifier notifier;
  FakeUpdates updates;
  Dispatcher dispatcher;
};

}  // namespace ormavel::ui::testing
