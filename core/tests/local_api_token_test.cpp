/*
 * Tests ensure_local_api_token, which reads or creates the file local-api-token inside a data
 * directory and returns its token. The cases cover first creation with owner-only modes and no
 * leftover temporary file, trimming or replacing existing content, a symlink at the token path,
 * concurrent creators, and errors that name the path involved. Under root, a forked child running
 * as uid 65534 checks how permission problems are repaired or reported. Logs are captured to show
 * what each path reports.
 */
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_probe.h"
#include "log_capture.h"
#include "ormavel/core/auth/local_api_token.h"
#include "test_dir.h"

namespace ormavel::core::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr uid_t kNobody = 65534;

// 64 lowercase hex characters, so a fresh token encodes 32 bytes.
const auto kFreshToken = MatchesRegex("[0-9a-f]{64}");

TEST(LocalApiToken, FirstCallCreatesAPrivateTokenThatLaterCallsReturn) {
  TestDir dir;
  const fs::path data = dir / "a" / "b";
  LogCapture logs;
  // With umask cleared, the 0600 and 0700 modes checked below can only come from the code itself.
  // The umask is restored right after the call.
  mode_t old = ::umask(0);
  auto token = ensure_local_api_token(data);
  ::umask(old);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(*token, kFreshToken);
  EXPECT_EQ(read_text(data / "local-api-token"), *token) << "no line end, nothing else";
  EXPECT_EQ(file_mode(data / "local-api-token"), 0600u);
  EXPECT_EQ(file_mode(data), 0700u);
  EXPECT_EQ(file_mode(dir / "a"), 0700u);
  // Only the token file may remain, so any temporary used for writing must be renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator{}), 1) << "no temporary left";

  auto again = ensure_local_api_token(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  // Neither creating nor reading a token logs anything.
  EXPECT_TRUE(logs.events().empty());
}

TEST(LocalApiToken, ExistingContentIsTrimmedOrReplacedWhenBlank) {
  struct Case {
    std::string content;
    std::string expected;  // empty: a fresh token replaces the blank file
  } cases[] = {
      {"abc\n", "abc"},
      {"\xE3\x80\x80\xC2\xA0 tok en \t\r\n", "tok en"},  // ideographic space and no-break space are white space
      {"  \n\t\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path file = dir / "local-api-token";
    write_text(file, c.content);
    ::chmod(file.c_str(), 0644);
    auto token = ensure_local_api_token(dir.path());
    ASSERT_TRUE(token) << token.error().message();
    if (c.expected.empty()) {
      EXPECT_THAT(*token, kFreshToken);
      EXPECT_EQ(read_text(file), *token);
    } else {
      EXPECT_EQ(*token, c.expected);
      EXPECT_EQ(read_text(file), c.content) << "a token that was read is never rewritten";
    }
    EXPECT_EQ(file_mode(file), 0600u) << "permissions are narrowed on every start";
  }
}

TEST(LocalApiToken, ALinkAtTheTokenPathIsReplacedNotFollowed) {
  TestDir dir;
  // The link points at a file that doesn't exist. If it were followed, "elsewhere" would be
  // created.
  fs::create_symlink(dir / "elsewhere", dir / "local-api-token");
  auto token = ensure_local_api_token(dir.path());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "local-api-token")));
  EXPECT_EQ(read_text(dir / "local-api-token"), *token);
}

TEST(LocalApiToken, RacingCreatorsAgreeOnOneToken) {
  for (int round = 0; round < 20; ++round) {
    TestDir dir;
    std::vector<std::string> tokens(8);
    {
      // jthread joins on destruction, so leaving this block waits for all eight threads before the
      // file is read. An error message placed in a slot fails the comparison too.
      std::vector<std::jthread> threads;
      for (auto& slot : tokens) {
        threads.emplace_back([&] {
          auto token = ensure_local_api_token(dir.path());
          slot = token ? *token : token.error().message();
        });
      }
    }
    const std::string on_disk = read_text(dir / "local-api-token");
    for (const auto& t : tokens) ASSERT_EQ(t, on_disk) << "round " << round;
  }
}

TEST(LocalApiToken, FailuresNameThePathConcerned) {
  TestDir dir;
  write_text(dir / "file", "x");
  auto no_dir = ensure_local_api_token(dir / "file" / "data");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), (dir / "file" / "data").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(no_dir.error().cause.os_error, ENOTDIR);

  fs::create_directories(dir / "d" / "local-api-token");
  auto is_dir = ensure_local_api_token(dir / "d");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), (dir / "d" / "local-api-token").string() + ": Is a directory (os error 21)");

  // Content that isn't valid UTF-8 is an error, and the file is left as it was.
  write_text(dir / "local-api-token", "\xff\xfe");
  auto not_text = ensure_local_api_token(dir.path());
  ASSERT_FALSE(not_text);
  EXPECT_THAT(not_text.error().message(), StartsWith((dir / "local-api-token").string() + ": "));
  EXPECT_EQ(read_text(dir / "local-api-token"), "\xff\xfe") << "an unreadable token is never replaced";
}

// Runs ensure_local_api_token in a child process whose user is `nobody`, so
// that file permissions bind even though the tests run as root.
struct ChildOutcome {
  std::string result;  // "token:<t>" or "error:<message>"
  std::vector<std::string> logs;
};

// Forks a child that drops to uid and gid 65534, calls ensure_local_api_token, and writes back the
// result line followed by any log lines. The parent reads until EOF and reaps the child.
ChildOutcome ensure_as_nobody(const fs::path& data_dir) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The groups and gid are dropped before the uid, because after setuid the process can no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = "error:could not drop privileges";
    } else {
      LogCapture logs;
      auto token = ensure_local_api_token(data_dir);
      out = token ? "token:" + *token : "error:" + token.error().message();
      for (const auto& m : logs.messages()) out += "\n" + m;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until EOF. EOF arrives only because the parent closed its own write end and the child
  // exits.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildOutcome outcome;
  std::istringstream lines(out);
  // The first line is the result and every later line is a log message.
  std::getline(lines, outcome.result);
  for (std::string line; std::getline(lines, line);) outcome.logs.push_back(line);
  return outcome;
}

// Case 1: a file the child owns but can't read gets its mode restored and is then read. Case 2: a
// root-owned unreadable file yields both failures in one error. Case 3: a readable root-owned file
// is read, with only a warning.
TEST(LocalApiToken, PermissionProblemsAreRepairedOrReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  struct Case {
    std::string name;
    uid_t file_owner;
    mode_t mode;
    std::string result;  // with {path} for the token path
    std::vector<std::string> logs;
  } cases[] = {
      {"unreadable_own_file_is_repaired", kNobody, 0000, "token:tok",
       {"Restored owner-only permissions on {path} after access was denied"}},
      {"unreadable_foreign_file_is_reported", 0, 0000,
       "error:{path}: Permission denied (os error 13); restoring owner-only permissions failed: Operation not "
       "permitted (os error 1)",
       {}},
      {"readable_foreign_file_only_warns", 0, 0644, "token:tok",
       {"Could not restrict permissions on {path}: Operation not permitted (os error 1)"}},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path file = dir / "local-api-token";
    write_text(file, "tok\n");
    // The directory is handed to the child's user for every case, so only the token file's owner
    // and mode vary.
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

    ChildOutcome outcome = ensure_as_nobody(dir.path());

    auto fill = [&](std::string text) {
      // Replaces the first {path} only, which is enough for these messages.
      if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, file.string());
      return text;
    };
    EXPECT_EQ(outcome.result, fill(c.result)) << c.name;
    std::vector<std::string> expected_logs;
    for (const auto& l : c.logs) expected_logs.push_back(fill(l));
    EXPECT_EQ(outcome.logs, expected_logs) << c.name;
    // Only a file the child owns can have its mode changed, so the mode check is limited to that
    // case.
    if (c.file_owner == kNobody) {
      EXPECT_EQ(file_mode(file), 0600u) << c.name;
    }
    // Repairing permissions must never rewrite the token's content.
    EXPECT_EQ(read_text(file), "tok\n") << c.name;
  }
}

}  // namespace
}  // namespace ormavel::core::auth
