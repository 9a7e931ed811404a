// ormavel-bench restore: a generated folder backed up through the engine into
// the in-process cloud simulator, then restored by the daemon's restore into
// fresh folders with 1, 4, 8 and 32 files at once, without and with a 20 ms
// delay on every storage answer.
#include <sys/resource.h>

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

}  // namespace

int run_restore_bench(const std::vector<std::string_view>& args) {
  std::uint64_t large_mb = 256;
  std::uint64_t small_files = 10'000;
  std::string dir_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--large-mb" && i + 1 < args.size()) {
      large_mb = std::stoull(std::string(args[++i]));
    } else if (args[i] == "--small" && i + 1 < args.size()) {
      small_files = std::stoull(std::string(args[++i]));
    } else {
      dir_text = args[i];
    }
  }
  if (dir_text.empty()) {
    std::fputs("usage: ormavel-bench restore [--large-mb N] [--small N] DIR\n", stderr);
    return 2;
  }
  const fs::path dir = fs::absolute(dir_text);
  const fs::path source = dir / "source";
  fs::remove_all(dir);
  std::mt19937_64 random(42);
  for (int i = 0; i < 4; ++i) write_random(source / "large" / fmt::format("random-{}.bin", i), (large_mb << 20) / 4, random);
  for (std::uint64_t i = 0; i < small_files; ++i) {
    write_random(source / "small" / fmt::format("{:02}", i % 100) / fmt::format("f{}.bin", i), 1'000 + i % 3'000,
                 random);
  }

  cloudsim::SimOptions options;
  options.system_time = true;  // the delay fault waits on real time
  auto sim = cloudsim::CloudSim::start(std::move(options));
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

  // The daemon's shared state, signed in to the simulator, with its secrets in memory.
  core::config::Config config;
  config.server.api_url = (*sim)->api_url();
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
  const std::string profile = daemon::store::profile_dir_name("user", (*sim)->account().subscriber_id);
  f.authenticated.set(true);
  f.verified = true;
  daemon::store::set_active_profile_dir(f.cells, profile);
  state->set_token_profile(profile);
  f.access_token_cell->set(*tokens->access_token);
  f.refresh_token_cell->set(*tokens->refresh_token);

  // The reference: one core opening, decoding and verifying stored chunk bodies.
  const core::crypto::Key legacy = core::crypto::derive_legacy_dek(key);
  core::restore::ChunkBuffers buffers;
  std::uint64_t reference_bytes = 0;
  const auto reference_start = Steady::now();
  for (const auto& stored : model.stored_chunks()) {
    if (reference_bytes > (256ull << 20)) break;
    const auto body = (*sim)->stored_chunk_body(stored.chunk_id);
    if (!body) continue;
    const core::restore::ChunkSource chunk{"", stored.hash, {}, 0, stored.size};
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    if (auto opened = core::restore::open_and_verify_chunk(bytes, chunk, key, legacy, "bench", buffers); !opened) {
      fmt::print(stderr, "reference chunk: {}\n", opened.error());
      return 1;
    }
    reference_bytes += stored.size;
  }
  const double reference = reference_bytes / 1e6 / seconds_since(reference_start);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  fmt::print("{} MB in 4 large files, {} small files; {} cores\n", large_mb, small_files, cores);
  fmt::print("reference open+decode+verify {:.1f} MB/s (one core)\n", reference);
  fmt::print("{:>5} {:>8} {:>10} {:>8} {:>10} {:>10} {:>10}\n", "files", "latency", "large MB/s", "ratio",
             "small f/s", "large RSS", "small RSS");
  const std::string root = "/" + source.filename().string();
  int failures = 0;
  for (const int latency : {0, 20}) {
    (*sim)->clear_faults();
    if (latency > 0) {
      auto delay = cloudsim::ScriptedFault::delayed("GET", "/storage/chunks/:chunk_id", std::chrono::milliseconds(latency));
      delay.times = 0;
      (*sim)->add_fault(delay);
    }
    for (const std::uint64_t at_once : {1u, 4u, 8u, 32u}) {
      f.config.backup.max_concurrent_downloads = at_once;
      double mb_per_s = 0, files_per_s = 0, rss_large = 0, rss_small = 0;
      for (const bool large : {true, false}) {
        const fs::path target = dir / fmt::format("out-{}-{}", at_once, latency);
        fs::remove_all(target);
        fs::create_directories(target);
        if (!state->begin_operation({"restore"})) return 1;
        reset_peak_rss();
        const std::string selection = root + (large ? "/large" : "/small");
        const auto start = Steady::now();
        daemon::restore::restore_task(
            *state, {backed_up->snapshot_id, {selection}, {*daemon::restore::parse_relative_path(selection)},
                     fs::canonical(target)});
        const double seconds = seconds_since(start);
        const auto outcome = state->newest_activities(1).at(0);
        if (outcome.activity_type != "restore_completed") {
          fmt::print(stderr, "restore failed: {}\n", outcome.message);
          ++failures;
        }
        (large ? rss_large : rss_small) = peak_rss_mib();
        if (large) {
          mb_per_s = (large_mb << 20) / 1e6 / seconds;
        } else {
          files_per_s = small_files / seconds;
        }
        fs::remove_all(target);
      }
      fmt::print("{:>5} {:>6}ms {:>10.1f} {:>8.2f} {:>10.0f} {:>8.1f}Mi {:>8.1f}Mi\n", at_once, latency, mb_per_s,
                 mb_per_s / reference, files_per_s, rss_large, rss_small);
    }
  }
  fmt::print("targets: large MB/s >= {:.1f} (0.5 x reference x min(4, cores)); small >= 2000 files/s; RSS flat\n",
             0.5 * reference * std::min(4u, cores));
  state->wait_for_background_tasks();
  return failures == 0 ? 0 : 1;
}
