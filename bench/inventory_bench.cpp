// ormavel-bench inventory: the inventory of a folder alone (scan, read, chunk,
// hash), with one reader and with the engine's own reader count, in turns,
// against one raw single-core SHA-256 pass; wall and CPU seconds per round.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ormavel/core/api/client.h"
#include "ormavel/core/backup/inventory.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/scan/scan.h"
#include "ormavel/platform/file_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace ormavel;
using namespace ormavel::core;
using Steady = std::chrono::steady_clock;

// User plus system CPU seconds of the whole process, all threads included, so a multi-reader round
// can show more CPU than wall time.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// MB/s of the best of three single-core passes over 64 MB of random bytes.
double raw_sha256() {
  // 64 MiB of bytes from a fixed seed, 8 bytes per draw, copied in host byte order.
  std::vector<std::uint8_t> sample(64u << 20);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < sample.size(); i += 8) {
    const std::uint64_t r = random();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&r), 8, sample.data() + i);
  }
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t = Steady::now();
    (void)crypto::sha256_digest(sample);
    // Decimal MB over the seconds of one digest; the best of three passes is kept, to drop passes
    // disturbed by other load.
    best = std::max(best, sample.size() / 1e6 / std::chrono::duration<double>(Steady::now() - t).count());
  }
  return best;
}

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters and zero, so "3x" and "0" are both errors, and `--rounds 0` or
  // `--threads 0` ends with status 2.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

int run_inventory_bench(const std::vector<std::string_view>& args) {
  std::size_t rounds = 3;
  std::optional<std::size_t> threads;
  std::optional<fs::path> dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Advances `i` past the value it reads. A flag at the end of the arguments yields nothing,
    // which the callers turn into status 2.
    const auto value = [&]() -> std::optional<std::size_t> {
      return i + 1 < args.size() ? parse_count(args[++i]) : std::nullopt;
    };
    if (args[i] == "--rounds") {
      auto n = value();
      if (!n) return 2;
      rounds = *n;
    } else if (args[i] == "--threads") {
      threads = value();
      if (!threads) return 2;
    } else {
      // Any other argument is taken as the folder, and the last one wins.
      dir = fs::path(args[i]);
    }
  }
  if (!dir) {
    fmt::print(stderr, "usage: ormavel-bench inventory [--threads N] [--rounds N] DIR\n");
    return 2;
  }
  // The engine needs an API client; this bench only takes inventories.
  auto client = api::new_api_client("http://127.0.0.1:9");
  if (!client) return 1;
  // Nothing here sets the flag, so no inventory is cancelled.
  std::atomic<bool> cancel{false};
  backup::BackupEngine engine(*client, crypto::generate_key(), &cancel);
  // The settings of a default configuration, as a run has them.
  auto settings = chunking::apply_backup_config({}, config::BackupConfig{});
  if (!settings) return 1;
  engine.set_settings(*settings);
  // `--threads` replaces the engine's own reader count.
  const std::size_t parallel = threads.value_or(backup::inventory_threads(engine.settings()));
  // No previous manifest record, so every inventory starts from nothing.
  const backup::UploadInput input{{*dir}, {}, std::nullopt};

  const double sha = raw_sha256();
  // A first pass brings the folder into the page cache.
  auto warm = backup::take_inventory(engine, {}, input, parallel);
  if (!warm) {
    fmt::print(stderr, "ormavel-bench: {}\n", warm.error().message());
    return 1;
  }
  const double mb = warm->total_bytes / 1e6;
  fmt::print("{}: {} files, {:.1f} MB, {} chunks; raw SHA-256 {:.1f} MB/s (one core)\n", dir->string(),
             warm->files_found, mb, warm->planned.size(), sha);
  fmt::print("{:>8} {:>8} {:>8} {:>8} {:>10}\n", "readers", "wall s", "CPU s", "MB/s", "/ SHA-256");
  std::vector<double> ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    // One reader and then `parallel` readers in each round, so slow changes in machine load fall
    // on both alike.
    for (const std::size_t n : {std::size_t{1}, parallel}) {
      const double cpu = cpu_seconds();
      const auto start = Steady::now();
      auto taken = backup::take_inventory(engine, {}, input, n);
      const double wall = std::chrono::duration<double>(Steady::now() - start).count();
      const double used = cpu_seconds() - cpu;
      if (!taken) return 1;
      // Both records and planned chunks must equal the warm pass, so no reader count can look fast
      // by producing a different inventory.
      if (taken->records != warm->records || taken->planned != warm->planned) {
        fmt::print(stderr, "ormavel-bench: the inventory with {} readers differs\n", n);
        return 1;
      }
      fmt::print("{:>8} {:>8.3f} {:>8.2f} {:>8.0f} {:>10.2f}\n", n, wall, used, mb / wall, mb / wall / sha);
      if (n == parallel) ratios.push_back(mb / wall / sha);
    }
  }
  // The scan alone, which runs before any file is read.
  for (const std::size_t n : {std::size_t{1}, parallel}) {
    std::vector<double> scans;
    for (std::size_t round = 0; round < rounds; ++round) {
      const auto start = Steady::now();
      // Only the time is kept; the entries are thrown away.
      if (!scan::scan_roots(scan::compile_exclusions({}), input.roots, nullptr, n)) return 1;
      scans.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    }
    std::sort(scans.begin(), scans.end());
    // Index size / 2 is the middle of an odd count and the upper middle of an even one: sorted
    // times of four rounds give index 2.
    fmt::print("scan alone with {} threads {:.3f} s (median of {})\n", n, scans[scans.size() / 2], rounds);
  }
  // Opening and reading every file alone on one thread (no cut search, no
  // digest): what the page cache and the system calls cost.
  {
    auto entries = scan::scan_roots(scan::compile_exclusions({}), input.roots);
    if (!entries) return 1;
    // Blocks of the chunker's own size, so the system calls match those of the inventory.
    std::vector<std::uint8_t> block(chunking::FileChunker::kBlockSize);
    const double cpu = cpu_seconds();
    const auto start = Steady::now();
    for (const auto& entry : *entries) {
      // Only entries typed "file" are opened; folders and other entries are skipped.
      if (entry.entry_type != "file") continue;
      auto file = platform::open_for_shared_reading(entry.path);
      if (!file) return 1;
      for (;;) {
        auto n = platform::read_some(*file, block);
        if (!n) return 1;
        if (*n == 0) break;
      }
    }
    fmt::print("open and read alone, one thread: {:.3f} s, {:.2f} CPU s\n",
               std::chrono::duration<double>(Steady::now() - start).count(), cpu_seconds() - cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  // At least one round is guaranteed by `parse_count`, so `ratios` is never empty here.
  fmt::print("inventory / SHA-256, median of {} with {} readers: {:.2f} (target >= 2.5 with 4 free cores)\n", rounds,
             parallel, ratios[ratios.size() / 2]);
  return 0;
}
