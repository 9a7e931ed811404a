// ormavel-ui-relay: the desktop program's command dispatcher behind a loopback HTTP
// endpoint, so that a browser test can drive the real commands, daemon and simulator.
// Test tooling only: built with the tests, never installed.
//
//   ormavel-ui-relay --daemon http://127.0.0.1:PORT --token-file DATA/local-api-token
//
// It prints one line "relay http://127.0.0.1:PORT token HEX" and then serves
// POST /invoke/<command> (body: the arguments as JSON) for requests that carry the
// printed token in "x-relay-token": 200 with the reply's JSON text, 422 with the
// rejection text, 404 "Command <name> not found". SIGINT or SIGTERM stops it.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/daemon_state.h"
#include "commands/dispatcher.h"
#include "commands/ports.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/random.h"

namespace {

namespace http = ormavel::core::http;
using namespace ormavel::ui;

constexpr std::string_view kInvokePrefix = "/invoke/";
// The most body bytes before_body lets the server read for one command's arguments.
constexpr std::uint64_t kArgumentLimit = 1024 * 1024;
// How long handle blocks for the dispatcher's callback before answering 504.
constexpr auto kReplyDeadline = std::chrono::seconds(60);

class QuietShell final : public ShellPort {
 public:
  std::expected<void, std::string> apply_shell_locale(std::string_view) override { return {}; }
};

class NoStartAtLogin final : public StartAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() override { return enabled_; }
  // Only the in-memory flag changes, so is_enabled reports the last enable or disable within this
  // process.
  std::expected<void, std::string> enable() override { return enabled_ = true, std::expected<void, std::string>{}; }
  std::expected<void, std::string> disable() override { return enabled_ = false, std::expected<void, std::string>{}; }

 private:
  bool enabled_ = false;
};

class QuietNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
};

// No updater behind the relay: the status says there is nothing to install.
class NoUpdates final : public UpdatePort {
 public:
  InvokeOutcome status() override { return std::string(kNoUpdate); }
  InvokeOutcome check_now() override { return std::string(kNoUpdate); }
  InvokeOutcome install() override { return std::unexpected(std::string("No update available")); }

 private:
  static constexpr std::string_view kNoUpdate =
      R"({"available":false,"current_version":"1.0.2","latest_version":null,"first_seen_at":null,)"
      R"("auto_install_at":null,"installing":false,"error":null,"manual_url":null})";
};

class RelayHandler final : public http::Handler {
 public:
  RelayHandler(Dispatcher& dispatcher, std::string token) : dispatcher_(dispatcher), token_(std::move(token)) {}

  // Runs before the body is read, with the token checked first, so a wrong or missing token gets
  // 403 even on an unknown route. Only after that does a non-POST request or other target get 404.
  http::BodyDecision before_body(const http::RequestHead& head) override {
    const auto given = head.header("x-relay-token");
    if (!given || !ormavel::core::constant_time_equal(*given, token_)) {
      return http::BodyDecision::respond(http::ServerResponse::text(403, "Forbidden"));
    }
    if (head.method != "POST" || !head.target.starts_with(kInvokePrefix)) {
      return http::BodyDecision::respond(http::ServerResponse::text(404, "Not found"));
    }
    return http::BodyDecision::read(kArgumentLimit);
  }

  http::ServerResponse handle(http::ServerRequest request) override {
    // before_body has already checked the prefix, so the rest of the target is the command name.
    const std::string name = request.head.target.substr(kInvokePrefix.size());
    // Shared with the callback so the promise stays alive if the command answers after handle has
    // given up with 504.
    auto promise = std::make_shared<std::promise<InvokeOutcome>>();
    auto reply = promise->get_future();
    // An empty body means no arguments, sent as an empty object.
    std::string args = request.body.empty() ? std::string("{}") : std::move(request.body);
    // A false return means no command by that name, and the callback is then not expected.
    if (!dispatcher_.invoke(name, std::move(args), [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); })) {
      return http::ServerResponse::text(404, "Command " + name + " not found");
    }
    if (reply.wait_for(kReplyDeadline) != std::future_status::ready) {
      return http::ServerResponse::text(504, "The command did not answer in time");
    }
    InvokeOutcome outcome = reply.get();
    // A command rejection becomes 422 with its text; success is sent as JSON.
    if (!outcome) return http::ServerResponse::text(422, outcome.error());
    http::ServerResponse answer{200, {{"Content-Type", "application/json"}}, std::move(*outcome), {}};
    return answer;
  }

 private:
  Dispatcher& dispatcher_;
  std::string token_;
};

// Reads the whole file as bytes; a missing file gives empty text, which main reports as no token.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 24 random bytes turned into 48 lowercase hex digits, high nibble first.
std::string hex_token() {
  std::uint8_t bytes[24];
  ormavel::core::random_bytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon_base;
  std::string token_file;
  // Reads flag and value pairs; an unknown flag is skipped with its value, and a trailing lone
  // flag is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--daemon") daemon_base = argv[i + 1];
    else if (flag == "--token-file") token_file = argv[i + 1];
  }
  if (daemon_base.empty() || token_file.empty()) {
    std::fprintf(stderr, "usage: ormavel-ui-relay --daemon URL --token-file PATH\n");
    return 2;
  }
  std::string daemon_token = read_file(token_file);
  while (!daemon_token.empty() && (daemon_token.back() == '\n' || daemon_token.back() == '\r')) daemon_token.pop_back();
  if (daemon_token.empty()) {
    std::fprintf(stderr, "no daemon token in %s\n", token_file.c_str());
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads started later inherit this mask, so sigwait below is where SIGINT and SIGTERM arrive.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DaemonState daemon(daemon_base, daemon_token);
  // Only the given base is offered as a daemon address.
  daemon.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  QuietShell shell;
  NoStartAtLogin start_at_login;
  QuietNotifier notifier;
  NoUpdates updates;
  Dispatcher dispatcher(CommandContext{daemon, shell, start_at_login, notifier, updates}, 8);

  http::ServerOptions options;
  auto server = http::Server::bind(options);
  if (!server) {
    std::fprintf(stderr, "cannot listen: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string token = hex_token();
  (*server)->start(std::make_shared<RelayHandler>(dispatcher, token));
  // Flushed at once so a reader on a pipe gets the port and token without waiting for the process
  // to exit.
  std::printf("relay http://127.0.0.1:%u token %s\n", static_cast<unsigned>((*server)->port()), token.c_str());
  std::fflush(stdout);

  int received = 0;
  // The main thread blocks here until SIGINT or SIGTERM, then stops the server before returning.
  sigwait(&stop_signals, &received);
  (*server)->stop();
  return 0;
}
