// The two programs as processes for the tests that meet them as a user
// does: a program run with its output in a file, a free loopback port and
// one text member of a JSON answer.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_probe.h"
#include "ormavel/core/json/value.h"

namespace ormavel::process_test {

using namespace std::chrono_literals;

// A program run with its output in a file, killed when the test ends.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::string name, std::vector<std::string> args,
          std::vector<std::string> env)
      : output_(dir / (name + ".out")) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first match of `pattern`'s group in the output, waiting up to 20 s for it.
  std::string wait_for(const std::filesystem::path& file, const std::regex& pattern) const {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::smatch match;
      const std::string text = read_text(file);
      if (std::regex_search(text, match, pattern)) return match[1];
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  const std::filesystem::path& output() const { return output_; }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
};

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string field(const std::string& body, std::string_view key) {
  auto value = core::json::parse(body);
  const core::json::Value* found = value ? value->find(key) : nullptr;
  return found && found->string() ? *found->string() : std::string();
}

}  // namespace ormavel::process_test
