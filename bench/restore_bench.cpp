// ormavel-bench restore: a generated folder backed up through the engine into
// the in-process cloud simulator, then restored by the daemon's restore, in a
// child process of its own, into fresh folders with 1, 4, 8 and 32 files at
// once, without and with a 20 ms delay on every storage answer.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/restore/chunk_download.h"
#include "ormavel/platform/memory_secure_store.h"
#include "restore/restore_task.h"
#include "store/layout.h"

namespace {

namespace fs = std::filesystem;
using namespace ormavel;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = std::min<std::uint64_t>(block.size(), size - done);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t r = random();
      std::memcpy(block.data() + i, &r, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Peak resident memory since the last reset, in MiB; the reset makes each
// restore's peak its own.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the simulator's process hands the restoring child once the backup is in.
struct Setup {
  char api_url[256] = {};
  char access_token[1024] = {};
  char refresh_token[1024] = {};
  char subscriber_id[128] = {};
  char snapshot_id[128] = {};
  char source_name[128] = {};
  double reference_mb_per_s = 0;
};

template <std::size_t N>
void copy_text(char (&to)[N], const std::string& from) {
  std::snprintf(to, N, "%s", from.c_str());
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the device itself takes of a restore's writes: the same bytes in four
// files written at once from warm memory, each flushed before it counts.
double device_mb_per_s(const fs::path& dir, std::uint64_t bytes) {
  constexpr unsigned kFiles = 4;
  constexpr std::size_t kBlock = 4 << 20;
  const std::vector<char> block(kBlock, 'd');
  std::vector<std::jthread> writers;
  std::atomic<bool> failed = false;
  ::sync();
  const auto start = Steady::now();
  for (unsigned i = 0; i < kFiles; ++i) {
    writers.emplace_back([&, i] {
      const int fd = ::open((dir / fmt::format("device-{}", i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0;
      for (std::uint64_t left = bytes / kFiles; ok && left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(left, kBlock);
        ok = write_all(fd, block.data(), n);
        left -= n;
      }
      if (fd >= 0 && ::fsync(fd) != 0) ok = false;
      if (fd >= 0 && ::close(fd) != 0) ok = false;
      if (!ok) failed = true;
    });
  }
  writers.clear();
  const double seconds = seconds_since(start);
  for (unsigned i = 0; i < kFiles; ++i) fs::remove(dir / fmt::format("device-{}", i));
  return failed ? 0 : bytes / 1e6 / seconds;
}

std::vector<std::uint64_t> number_list(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    numbers.push_back(std::stoull(std::string(text.substr(at, comma - at))));
    at = comma + 1;
  }
  return numbers;
}

struct Options {
  std::uint64_t large_mb = 256;
  std::uint64_t small_files = 10'000;
  // A folder laid out by `ormavel-bench backup --generate`, whose large/ and
  // small/ folders are restored in place of generated ones.
  fs::path source;
  std::uint64_t given_large_bytes = 0;
  std::vector<std::uint64_t> at_once{1, 4, 8, 32};
  std::vector<std::uint64_t> latencies{0, 20};
  fs::path dir;
  // Where the restores go (DIR when not given): a disk folder and one in
  // memory side by side show what flushing costs.
  fs::path target;
};

// The restoring side, in a child process of its own so that its peak RSS
// holds neither the simulator's stored bodies nor its serving buffers. It asks
// the parent for each latency over `to_parent` and waits for the answer.
int restore_child(const Options& options, const Setup& setup, int to_parent, int from_parent) {
  const fs::path& dir = options.dir;
  // The daemon's shared state, signed in to the simulator, with its secrets in memory.
  core::config::Config config;
  config.server.api_url = setup.api_url;
  config.daemon.data_dir = dir / "state";
  fs::create_directories(dir / "state");
  daemon::state::StateOptions state_options;
  auto secrets = std::make_shared<daemon::store::SecretEntries>(std::make_shared<platform::MemorySecureStore>(),
                                                                "bench.ormavel");
  state_options.open_secure_store = [secrets] { return secrets; };
  auto state = daemon::state::AppState::create(config, state_options);
  if (!state) {
    fmt::print(stderr, "state: {}\n", state.error().message());
    return 1;
  }
  auto& f = state->fields();
  const std::string profile = daemon::store::profile_dir_name("user", setup.subscriber_id);
  f.authenticated.set(true);
  f.verified = true;
  daemon::store::set_active_profile_dir(f.cells, profile);
  state->set_token_profile(profile);
  f.access_token_cell->set(setup.access_token);
  f.refresh_token_cell->set(setup.refresh_token);

  const std::uint64_t large_bytes = options.source.empty() ? options.large_mb << 20 : options.given_large_bytes;
  const auto print_device = [&](const char* when) {
    if (large_bytes == 0) return;
    fmt::print("device {}: {:.1f} MB/s for the large files' bytes written and flushed as four files at once\n", when,
               device_mb_per_s(options.target, large_bytes));
  };
  print_device("before");
  fmt::print("{:>5} {:>8} {:>10} {:>8} {:>10} {:>10} {:>10} {:>10}\n", "files", "latency", "large MB/s", "ratio",
             "small f/s", "large RSS", "small RSS", "CPU large/small");
  std::fflush(stdout);
  const std::string root = "/" + std::string(setup.source_name);
  int failures = 0;
  for (const std::uint64_t latency : options.latencies) {
    if (!write_all(to_parent, &latency, sizeof latency)) return 1;
    std::uint64_t applied = 0;
    if (!read_all(from_parent, &applied, sizeof applied)) return 1;
    for (const std::uint64_t at_once : options.at_once) {
      f.config.backup.max_concurrent_downloads = at_once;
      double mb_per_s = 0, files_per_s = 0, rss_large = 0, rss_small = 0, cpu_large = 0, cpu_small = 0;
      for (const bool large : {true, false}) {
        if ((large ? options.large_mb : options.small_files) == 0) continue;
        // Small outputs stay until the end: creating files right after deleting
        // many makes a journal-less ext4 scan the freed inodes on every create.
        // Large outputs go at once, so the next run's writes find page-cache
        // memory that has been touched before (fresh memory is slow here).
        const fs::path target =
            options.target / fmt::format("out-{}-{}-{}", large ? "large" : "small", at_once, latency);
        fs::create_directories(target);
        if (!state->begin_operation({"restore"})) return 1;
        // The device's work left by the runs before (written files, removals) ends before this run is timed.
        ::sync();
        reset_peak_rss();
        const std::string selection = root + (large ? "/large" : "/small");
        const double cpu_start = cpu_seconds();
        const auto start = Steady::now();
        daemon::restore::restore_task(
            *state, {setup.snapshot_id, {selection}, {*daemon::restore::parse_relative_path(selection)},
                     fs::canonical(target), {}});
        const double seconds = seconds_since(start);
        // The restoring process's CPU time as a share of one core over the run.
        (large ? cpu_large : cpu_small) = (cpu_seconds() - cpu_start) / seconds;
        const auto outcome = state->newest_activities(1).at(0);
        if (outcome.activity_type != "restore_completed") {
          fmt::print(stderr, "restore failed: {}\n", outcome.message);
          ++failures;
        }
        (large ? rss_large : rss_small) = peak_rss_mib();
        if (large) {
          mb_per_s = large_bytes / 1e6 / seconds;
          fs::remove_all(target);
        } else {
          files_per_s = options.small_files / seconds;
        }
      }
      fmt::print("{:>5} {:>6}ms {:>10.1f} {:>8.2f} {:>10.0f} {:>8.1f}Mi {:>8.1f}Mi {:>7.2f}/{:.2f}\n", at_once, latency,
                 mb_per_s, mb_per_s / setup.reference_mb_per_s, files_per_s, rss_large, rss_small, cpu_large,
                 cpu_small);
      std::fflush(stdout);
    }
  }
  print_device("after");
  state->wait_for_background_tasks();
  for (const auto& entry : fs::directory_iterator(options.target)) {
    if (entry.path().filename().string().starts_with("out-")) fs::remove_all(entry.path());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int run_restore_bench(const std::vector<std::string_view>& args) {
  Options options;
  std::string dir_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--large-mb" && i + 1 < args.size()) {
      options.large_mb = std::stoull(std::string(args[++i]));
    } else if (args[i] == "--small" && i + 1 < args.size()) {
      options.small_files = std::stoull(std::string(args[++i]));
    } else if (args[i] == "--at-once" && i + 1 < args.size()) {
      options.at_once = number_list(args[++i]);
    } else if (args[i] == "--latency-ms" && i + 1 < args.size()) {
      options.latencies = number_list(args[++i]);
    } else if (args[i] == "--source" && i + 1 < args.size()) {
      options.source = fs::absolute(args[++i]);
    } else if (args[i] == "--target" && i + 1 < args.size()) {
      options.target = fs::absolute(args[++i]);
    } else {
      dir_text = args[i];
    }
  }
  if (dir_text.empty()) {
    std::fputs("usage: ormavel-bench restore [--large-mb N] [--small N | --source FOLDER] [--at-once N,..] [--latency-ms N,..] "
        "[--target FOLDER] DIR\n",
               stderr);
    return 2;
  }
  options.dir = fs::absolute(dir_text);
  if (options.target.empty()) options.target = options.dir;
  const fs::path& dir = options.dir;
  const fs::path source = options.source.empty() ? dir / "source" : options.source;
  if (!options.source.empty()) {
    std::error_code ec;
    if (fs::equivalent(source, dir, ec) || !fs::is_directory(source / "large") || !fs::is_directory(source / "small")) {
      std::fputs("--source needs a folder with large/ and small/ folders, apart from DIR\n", stderr);
      return 2;
    }
    options.given_large_bytes = 0;
    options.small_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source / "large")) {
      if (entry.is_regular_file()) options.given_large_bytes += entry.file_size();
    }
    for (const auto& entry : fs::recursive_directory_iterator(source / "small")) {
      if (entry.is_regular_file()) ++options.small_files;
    }
    options.large_mb = options.given_large_bytes >> 20;
  }
  fs::remove_all(dir);
  fs::create_directories(options.target);

  // The child is forked before anything is allocated, so nothing of the
  // simulator's memory is mapped into it.
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    Setup setup;
    if (!read_all(to_child[0], &setup, sizeof setup)) _exit(1);
    const int status = restore_child(options, setup, to_parent[1], to_child[0]);
    std::fflush(stdout);
    _exit(status);
  }
  close(to_child[0]);
  close(to_parent[1]);

  std::mt19937_64 random(42);
  for (int i = 0; i < 4 && options.source.empty(); ++i) {
    write_random(source / "large" / fmt::format("random-{}.bin", i), (options.large_mb << 20) / 4, random);
  }
  for (std::uint64_t i = 0; i < options.small_files && options.source.empty(); ++i) {
    write_random(source / "small" / fmt::format("{:02}", i % 100) / fmt::format("f{}.bin", i), 1'000 + i % 3'000,
                 random);
  }

  cloudsim::SimOptions sim_options;
  sim_options.system_time = true;  // the delay fault waits on real time
  auto sim = cloudsim::CloudSim::start(std::move(sim_options));
  if (!sim) {
    fmt::print(stderr, "simulator: {}\n", sim.error());
    return 1;
  }
  auto& model = (*sim)->model();
  const core::crypto::Key key = core::crypto::generate_key();
  auto device = model.start_device_auth({"Bench PC", "windows", "1.0", "bench"});
  if (!device || !(*sim)->approve_device(device->user_code)) return 1;
  auto tokens = model.poll_device_auth({device->device_code});
  if (!tokens || !tokens->access_token || !tokens->refresh_token) return 1;
  (void)model.put_key(*tokens->access_token, core::crypto::cmk_id(key), {core::base64_encode(key.bytes())});
  core::api::CreateRemoteBackupSet set;
  set.device_id = tokens->device_id.value_or("");
  set.name = "Bench";
  set.paths = {source.string()};
  set.schedule.mode = "periodic";
  set.encryption.client_master_key_id = core::crypto::cmk_id(key);
  auto created = model.create_backup_set(*tokens->access_token, set);
  auto client = core::api::new_api_client((*sim)->api_url());
  if (!created || !client) return 1;
  const auto api = client->with_tokens(*tokens->access_token, *tokens->refresh_token);
  core::backup::BackupEngine engine(api, key, nullptr);
  engine.set_settings(*core::chunking::apply_backup_config({}, core::config::BackupConfig{}));
  auto backed_up = core::backup::run_backup_engine(engine, created->id, {{source}, {}, std::nullopt}, nullptr);
  if (!backed_up) {
    fmt::print(stderr, "backup failed: {}\n", backed_up.error().message());
    return 1;
  }

  // The reference: one core opening, decoding and verifying stored chunk
  // bodies, the best of three passes over buffers grown once beforehand, so
  // that it measures the primitives and not this machine's fresh memory.
  const core::crypto::Key legacy = core::crypto::derive_legacy_dek(key);
  std::vector<std::pair<std::string, core::restore::ChunkSource>> sample;
  std::uint64_t reference_bytes = 0, largest = 0;
  for (const auto& stored : model.stored_chunks()) {
    if (reference_bytes > (256ull << 20)) break;
    auto body = (*sim)->stored_chunk_body(stored.chunk_id);
    if (!body) continue;
    sample.emplace_back(std::move(*body), core::restore::ChunkSource{"", stored.hash, {}, 0, stored.size});
    reference_bytes += stored.size;
    largest = std::max<std::uint64_t>(largest, stored.size);
  }
  core::restore::ChunkBuffers buffers;
  buffers.reserve_for(largest);
  double reference = 0, fresh_reference = 0;
  for (int pass = 0; pass < 4; ++pass) {
    const auto reference_start = Steady::now();
    for (const auto& [body, chunk] : sample) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
      if (auto opened = core::restore::open_and_verify_chunk(bytes, chunk, key, legacy, "bench", buffers); !opened) {
        fmt::print(stderr, "reference chunk: {}\n", opened.error());
        return 1;
      }
    }
    // The first pass is the one that first touches the buffers.
    const double speed = reference_bytes / 1e6 / seconds_since(reference_start);
    if (pass == 0) {
      fresh_reference = speed;
    } else {
      reference = std::max(reference, speed);
    }
  }
  sample.clear();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fmt::print("{} MB in large files, {} small files; {} cores\n", options.large_mb, options.small_files, cores);
  fmt::print("reference open+decode+verify {:.1f} MB/s (one core, best of three passes; the first pass, on fresh "
             "buffers: {:.1f} MB/s); ratio = large MB/s / reference\n",
             reference, fresh_reference);
  std::fflush(stdout);

  Setup setup;
  copy_text(setup.api_url, (*sim)->api_url());
  copy_text(setup.access_token, *tokens->access_token);
  copy_text(setup.refresh_token, *tokens->refresh_token);
  copy_text(setup.subscriber_id, (*sim)->account().subscriber_id);
  copy_text(setup.snapshot_id, backed_up->snapshot_id);
  copy_text(setup.source_name, source.filename().string());
  setup.reference_mb_per_s = reference;
  if (!write_all(to_child[1], &setup, sizeof setup)) return 1;
  for (std::uint64_t latency = 0; read_all(to_parent[0], &latency, sizeof latency);) {
    (*sim)->clear_faults();
    if (latency > 0) {
      auto delay = cloudsim::ScriptedFault::delayed("GET", "/storage/chunks/:chunk_id",
                                                    std::chrono::milliseconds(latency));
      delay.times = 0;
      (*sim)->add_fault(delay);
    }
    if (!write_all(to_child[1], &latency, sizeof latency)) return 1;
  }
  int status = 0;
  rusage restore_usage{};
  wait4(child, &status, 0, &restore_usage);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("targets: large MB/s >= {:.1f} (0.5 x reference x min(4, cores)); small >= 2000 files/s; RSS flat\n",
             0.5 * reference * std::min(4u, cores));
  fmt::print("peak RSS of the restoring process {:.1f} MiB over all runs; of the simulator's {:.1f} MiB\n",
             restore_usage.ru_maxrss / 1024.0, usage.ru_maxrss / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
