// ormavel-bench road: the road a user takes, through the two programs as
// processes (the simulator and the daemon), beside the engine's own phases
// measured by `ormavel-bench backup` on the same folder in the same sitting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace e2e;

// User and system CPU seconds the process has used so far (/proc/PID/stat fields 14 and 15).
double cpu_seconds(pid_t pid) {
  // The second stat field is the command name in parentheses, and it may hold spaces or ')'.
  // Parsing therefore starts after the last ')'. close + 2 skips ") " and lands on field 3, which
  // is why n starts at 3.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks. Dividing by _SC_CLK_TCK gives
  // seconds: 250 ticks at 100 per second is 2.5 s. An unreadable or short stat line yields 0.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts the process's peak RSS (VmHWM) afresh from its present RSS.
void reset_peak_rss(pid_t pid) {
  // Writing 5 to clear_refs resets VmHWM to the present RSS. If the file can't be opened, the peak
  // keeps counting from the process's start.
  if (std::FILE* f = std::fopen(fmt::format("/proc/{}/clear_refs", pid).c_str(), "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Timed holds one operation's wall seconds, each process's CPU seconds over it, the daemon's RSS
// at the start and its peak, and the activity the operation ended with.
struct Timed {
  double seconds = 0, daemon_cpu = 0, sim_cpu = 0, daemon_start_mib = 0, daemon_peak_mib = 0;
  std::string activity;
};

// Runs `start` (a call that begins an operation) and waits for the daemon to
// be idle again, polling its status as the desktop program does.
template <typename Start>
std::optional<Timed> timed_operation(const TwoPrograms& p, Start start) {
  Timed out;
  // The CPU counters are cumulative, so values are read before start and subtracted afterwards.
  const double daemon_before = cpu_seconds(p.daemon->pid()), sim_before = cpu_seconds(p.sim->pid());
  reset_peak_rss(p.daemon->pid());
  // This is read right after the reset, so it is the daemon's resident memory just before the
  // operation begins.
  out.daemon_start_mib = peak_rss_bytes(p.daemon->pid()) / 1048576.0;
  const auto begin = Steady::now();
  // start must return true when the daemon accepted the call; false yields nullopt and no timing.
  if (!start()) return std::nullopt;
  for (auto deadline = begin + std::chrono::minutes(10);;) {
    // The daemon counts as idle when the status body holds the literal text
    // "current_operation":null. Polling every 5 ms sets the timing's resolution to about that
    // much. After ten minutes without idle, the result is nullopt.
    if (p.call("GET", "/api/status").body.find(R"("current_operation":null)") != std::string::npos) break;
    if (Steady::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  out.daemon_cpu = cpu_seconds(p.daemon->pid()) - daemon_before;
  out.sim_cpu = cpu_seconds(p.sim->pid()) - sim_before;
  out.daemon_peak_mib = peak_rss_bytes(p.daemon->pid()) / 1048576.0;
  // The newest activity names the outcome, such as backup_completed; callers compare it.
  out.activity = newest_activity(p);
  return out;
}

// The engine's figures, read from the lines `ormavel-bench backup` prints.
struct EnginePhases {
  std::map<std::string, double> seconds;  // by phase name
  double raw_sha = 0;
  double engine_cpu = 0;  // both runs
  double unchanged_inventory = 0;  // the inventory of the engine's unchanged run
  std::string text;
};

// This program's own backup mode runs as a child through the shell, with each argument
// single-quoted, and its stdout is parsed line by line.
std::optional<EnginePhases> engine_phases(const std::vector<std::string>& args) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string command = "'" + self.string() + "' backup";
  for (const auto& a : args) command += " '" + a + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  EnginePhases out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    out.text += line;
    const std::string_view text(line);
    for (const char* phase : {"inventory", "chunk plan", "transfers", "manifest", "unchanged"}) {
      // A phase row must start with the exact phase name followed by a space; the number is read
      // from column 12. try_emplace keeps the first match, so later lines that start with the same
      // name don't overwrite the table's figure.
      if (!text.starts_with(phase) || text.size() <= 12 || text[std::string_view(phase).size()] != ' ') continue;
      out.seconds.try_emplace(phase, std::strtod(line + 12, nullptr));  // the table, not the ratios below it
    }
    // The offsets 21, 12 and 26 are the lengths of the matched prefixes, so strtod starts right at
    // the number after each one.
    if (text.starts_with("  of which inventory ")) out.unchanged_inventory = std::strtod(line + 21, nullptr);
    if (text.starts_with("raw SHA-256 ")) out.raw_sha = std::strtod(line + 12, nullptr);
    if (text.starts_with("CPU seconds of the engine ")) out.engine_cpu = std::strtod(line + 26, nullptr);
  }
  // The figures count only if the child exited with 0, all five phases were found, and the
  // unchanged inventory is positive. Later lines divide by these values and call s.at on each
  // phase.
  if (::pclose(pipe) != 0 || out.seconds.size() != 5 || out.unchanged_inventory <= 0) return std::nullopt;
  return out;
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows symlinks, so the is_symlink check is what keeps linked files out of
    // the total.
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int run_road_bench(const std::vector<std::string_view>& args) {
  std::vector<std::string> backup_args;
  std::string dir_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only --generate MB is passed on to the backup run; any other argument becomes DIR, and the
    // last one wins.
    if (args[i] == "--generate" && i + 1 < args.size()) {
      backup_args.emplace_back(args[i]);
      backup_args.emplace_back(args[++i]);
    } else {
      dir_text = args[i];
    }
  }
  if (dir_text.empty()) {
    std::fputs("usage: ormavel-bench road [--generate MB] DIR\n", stderr);
    return 2;
  }
  // With no session bus, the run stops with status 2 before the engine or either program starts.
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) {
    std::fputs("ormavel-bench road: the daemon needs a session bus with a Secret Service "
               "(export ORMAVEL_SESSION_DIR=$(mktemp -d); source scripts/keyring-session)\n",
               stderr);
    return 2;
  }
  const fs::path dir = fs::absolute(dir_text);
  // DIR is appended last, after any --generate pair, in the backup run's arguments.
  backup_args.push_back(dir.string());
  fmt::print("engine (ormavel-bench backup):\n");
  std::fflush(stdout);
  const auto engine = engine_phases(backup_args);
  if (!engine) {
    fmt::print(stderr, "ormavel-bench backup failed\n");
    return 1;
  }
  fmt::print("{}\nthrough the daemon:\n", engine->text);

  TwoPrograms p;
  // The simulator takes the memory for the folder's bodies before the first
  // run: the service's storage is not on this machine's cores.
  p.sim_arguments = {"--reserve-body-mb", std::to_string(folder_bytes(dir) / 1'000'000 + 1)};
  p.start(bus, "ormavel.bench");
  if (p.base.empty()) {
    fmt::print(stderr, "the programs did not start:\n{}\n{}\n", read_text(p.sim->output()),
               p.daemon ? read_text(p.daemon->output()) : std::string());
    return 1;
  }
  // Touching a GB of fresh memory takes some seconds on a loaded machine.
  bool reserved = false;
  // wait_for is tried at most 15 times and stops at the first try whose output matches the
  // reservation line.
  for (int tries = 0; !reserved && tries < 15; ++tries) {
    reserved = !p.sim->wait_for(p.sim->output(), std::regex("Body memory reserved: (\\d+)")).empty();
  }
  if (!reserved) {
    fmt::print(stderr, "the simulator did not reserve its body memory:\n{}\n", read_text(p.sim->output()));
    return 1;
  }
  sign_in(p);
  // create_plan returns the backup set's id; an empty string means it failed.
  const std::string plan = create_plan(p, dir);
  if (plan.empty()) return 1;
  const auto run = [&] { return p.call("POST", "/api/backup-sets/" + plan + "/run").status == 202; };
  const auto first = timed_operation(p, run);
  // The second run starts only after the first has finished, on the same folder, so it times the
  // unchanged case. Only the first run's activity is checked for backup_completed.
  const auto second = first ? timed_operation(p, run) : std::nullopt;
  if (!first || !second || first->activity != "backup_completed") {
    fmt::print(stderr, "the runs failed ({}):\n{}\n", first ? first->activity : "no end",
               read_text(p.dir / "data" / "ormavel-daemon.log"));
    return 1;
  }
  // Only completed restore points are kept; the first of them is restored into each target.
  const auto points = with_status(restore_points(p, plan), "completed");
  if (points.empty()) return 1;
  std::vector<std::pair<std::string, fs::path>> targets{{"disk", p.dir / "restored"}};
  std::optional<TestDir> in_memory;
  if (fs::is_directory("/dev/shm")) {
    // A folder in memory, where a flush costs nothing: what the disk's flushes add shows beside it.
    std::string pattern = "/dev/shm/ormavel-road-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder. If it fails,
    // only the disk target is timed.
    if (::mkdtemp(pattern.data()) != nullptr) targets.emplace_back("/dev/shm", pattern);
  }
  std::vector<std::pair<std::string, Timed>> restores;
  for (const auto& [name, target] : targets) {
    const auto restored = timed_operation(p, [&, &target = target] {
      // The restore asks for "/" plus the source folder's name from the chosen point, restored
      // into target; a 202 status means the daemon accepted it.
      return p.call("POST", "/api/restore",
                    fmt::format(R"({{"snapshot_id":"{}","paths":["/{}"],"target_path":"{}"}})", points.front(),
                                dir.filename().string(), target.string()))
                 .status == 202;
    });
    std::error_code ignored;
    // Bytes are counted before the target is removed. Removal runs even after a failed restore,
    // and any error from it is ignored.
    const std::uint64_t bytes = restored ? folder_bytes(target) : 0;
    fs::remove_all(target, ignored);
    if (!restored || restored->activity != "restore_completed") {
      fmt::print(stderr, "the restore into {} failed:\n{}\n", target.string(),
                 read_text(p.dir / "data" / "ormavel-daemon.log"));
      return 1;
    }
    // The label holds the target's name and the restored size in MB: 1,234,000,000 bytes prints
    // "restore (disk, 1234 MB)".
    restores.emplace_back(fmt::format("restore ({}, {:.0f} MB)", name, bytes / 1e6), *restored);
  }
  double peak_mib = 0;
  fmt::print("{:<28} {:>8} {:>12} {:>15} {:>16} {:>10}\n", "operation", "s", "daemon CPU s", "simulator CPU s",
             "daemon peak MiB", "(at start)");
  // Besides printing, row keeps the largest daemon peak seen over all operations for the RSS
  // summary.
  const auto row = [&](const std::string& name, const Timed& t) {
    fmt::print("{:<28} {:>8.2f} {:>12.2f} {:>15.2f} {:>16.1f} {:>10.1f}\n", name, t.seconds, t.daemon_cpu, t.sim_cpu,
               t.daemon_peak_mib, t.daemon_start_mib);
    peak_mib = std::max(peak_mib, t.daemon_peak_mib);
  };
  row("first run", *first);
  row("unchanged run", *second);
  for (const auto& [name, t] : restores) row(name, t);
  const auto& s = engine->seconds;
  // The sum leaves out "unchanged", which is the engine's second run. Phases totalling 2.0 s
  // against a first daemon run of 2.2 s print 1.10.
  const double phases = s.at("inventory") + s.at("chunk plan") + s.at("transfers") + s.at("manifest");
  fmt::print("peak RSS of the daemon {:.1f} MiB (target < 256)\n", peak_mib);
  fmt::print("first run / engine phases {:.2f} ({:.2f} s; target <= 1.15)\n", first->seconds / phases, phases);
  fmt::print("unchanged run / the engine's unchanged inventory {:.2f} (target <= 1.1); / engine unchanged run {:.2f}\n",
             second->seconds / engine->unchanged_inventory, second->seconds / s.at("unchanged"));
  fmt::print("simulator CPU / daemon CPU, first run {:.2f} (target <= 0.3)\n", first->sim_cpu / first->daemon_cpu);
  fmt::print("daemon CPU of both runs / engine CPU of both runs {:.2f} ({:.2f} s)\n",
             (first->daemon_cpu + second->daemon_cpu) / engine->engine_cpu, engine->engine_cpu);
  // There are two restore rows only when the /dev/shm folder was made. Disk comes first, so the
  // ratio is disk time over in-memory time.
  if (restores.size() == 2) {
    fmt::print("restore disk / restore /dev/shm {:.2f} (target <= 1.3)\n",
               restores[0].second.seconds / restores[1].second.seconds);
  }
  return 0;
}
