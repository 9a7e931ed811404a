// ormavel-bench backup: one backup of a folder through the real engine into
// the in-process cloud simulator on loopback, then an unchanged second run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/backup/engine.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"

namespace {

namespace fs = std::filesystem;
using namespace ormavel;
using namespace ormavel::core;
using Steady = std::chrono::steady_clock;

double seconds_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Reads every file of `dir` once, so that both runs (and the daemon's runs
// that the road bench sets beside them) find the folder in the page cache.
void warm_page_cache(const fs::path& dir) {
  // One 1 MiB buffer serves every file; the bytes read are thrown away, because only their
  // presence in the page cache matters.
  std::vector<char> block(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // `is_regular_file` follows symlinks, so a link to a file would pass without the `is_symlink`
    // test; the link is skipped instead of being read through.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // `read` also takes the bytes of a final short block before it fails, so the loop reads each
    // file to its end and stops there.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
}

// Large random files, compressible text, 10,000 small files and a duplicate.
void generate(const fs::path& dir, std::uint64_t megabytes) {
  // A fixed seed gives the same content for the same `--generate` size on every machine, so
  // results from different runs can be compared.
  std::mt19937_64 random(42);
  // Fills `size` bytes in 1 MiB blocks, and each 64-bit draw yields 8 bytes. Random mode gives
  // bytes that hardly compress, while text mode gives bytes drawn from a short phrase.
  const auto write = [&](const fs::path& path, std::uint64_t size, bool text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = std::min<std::uint64_t>(block.size(), size - done);
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t r = random();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) {
          // Each byte of `r` picks one of the phrase's 28 characters by `% 28`, so the index stays
          // in 0..27 and never reaches the literal's terminating NUL.
          block[i + j] = text ? "lorem ipsum dolor sit amet, "[(r >> (j * 8)) % 28] : static_cast<char>(r >> (j * 8));
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  };
  // The size is in MiB. With `--generate 100`, total = 104,857,600; the four random files get
  // 15,728,640 bytes each (60%) and the eight text files 3,932,160 each (30%). The small files do
  // not scale: sizes 2,000 + i % 4,000 over 10,000 files always add up to 37,995,000 bytes.
  const std::uint64_t total = megabytes << 20;
  const std::uint64_t big = total * 6 / 10, text = total * 3 / 10;
  for (int i = 0; i < 4; ++i) write(dir / "large" / fmt::format("random-{}.bin", i), big / 4, false);
  for (int i = 0; i < 8; ++i) write(dir / "text" / fmt::format("log-{}.txt", i), text / 8, true);
  for (int i = 0; i < 10'000; ++i) {
    // `i % 100` spreads the small files over 100 subfolders, about 100 files in each.
    write(dir / "small" / fmt::format("{:02}", i % 100) / fmt::format("f{}.txt", i), 2'000 + i % 4'000, true);
  }
  // A byte-for-byte copy of a large file, so the run meets content it has already seen.
  // `overwrite_existing` lets the generator run again over a folder it filled before.
  fs::copy_file(dir / "large" / "random-0.bin", dir / "large" / "copy-of-random-0.bin",
                fs::copy_options::overwrite_existing);
}

// About `limit` bytes of `dir`: the head of every file, each in proportion to
// the file's size, in path order.
std::vector<std::uint8_t> sample_of(const fs::path& dir, std::uint64_t limit) {
  std::vector<std::pair<fs::path, std::uint64_t>> files;
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Symlinks are not skipped here, unlike in `warm_page_cache`.
    files.emplace_back(entry.path(), entry.file_size());
    total += entry.file_size();
  }
  // Pairs compare by path first, so sorting makes the sample independent of the directory
  // iterator's order.
  std::sort(files.begin(), files.end());
  std::vector<std::uint8_t> sample;
  // Rounding up in each file can exceed `limit` by at most one byte per file, hence the extra
  // `files.size()` of room.
  sample.reserve(limit + files.size());
  for (const auto& [path, size] : files) {
    // When the folder fits in `limit`, whole files are taken. Otherwise each file gives ceil(size
    // * limit / total): with limit 67,108,864 and total 134,217,728, a 1,000,000-byte file gives
    // 500,000.
    const std::uint64_t take = total <= limit ? size : (size * limit + total - 1) / total;
    std::ifstream in(path, std::ios::binary);
    const std::size_t at = sample.size();
    sample.resize(at + take);
    in.read(reinterpret_cast<char*>(sample.data() + at), static_cast<std::streamsize>(take));
    // Shrinks back to the bytes actually read, so a file that could not be opened or has become
    // shorter gives only what it still holds.
    sample.resize(at + static_cast<std::size_t>(in.gcount()));
  }
  return sample;
}

// The raw single-core speeds in MB/s, each the best of three passes over one
// warm sample of the folder (so the reference compresses the same mix of bytes
// as the run), through the same primitives as the engine: encoding straight
// into the body and sealing it in place.
struct RawSpeeds {
  // MB/s in decimal megabytes (1e6 bytes), the same unit the report prints.
  double sha256 = 0;
  double encode_seal = 0;
};

// Measures the raw speeds in a process of its own, forked before the
// simulator grows: neither the sample nor the primitives' buffers count in the
// simulator's or the engine's peak RSS, and no fork in the middle of the run
// makes the simulator fault on its own pages again.
class RawSpeedsProcess {
 public:
  // Sets up two pipes and forks. The parent keeps the write end of `ask_` and the read end of
  // `answer_`, and the child the other ends. If a pipe or the fork fails, `child_` stays at or
  // below zero, and `measure_now` then returns nothing.
  RawSpeedsProcess(const fs::path& dir, const crypto::Key& key, std::size_t piece_size) {
    if (pipe(ask_) != 0 || pipe(answer_) != 0) return;
    child_ = fork();
    if (child_ != 0) {
      close(ask_[0]);
      close(answer_[1]);
      return;
    }
    close(ask_[1]);
    close(answer_[0]);
    std::vector<std::uint8_t> sample;
    std::vector<std::uint8_t> body(backup::sealed_size_bound(piece_size));
    char go = 0;
    // The child serves one measurement for each nonzero byte it receives. A zero byte, or end of
    // file once the parent has closed its end, ends the loop.
    while (read(ask_[0], &go, 1) == 1 && go != 0) {
      // The sample is read lazily on the first request and then reused, so every measurement
      // covers the same bytes.
      if (sample.empty()) sample = sample_of(dir, 64 << 20);
      const RawSpeeds speeds = measure(sample, body, key, piece_size);
      if (write(answer_[1], &speeds, sizeof speeds) != sizeof speeds) break;
    }
    // `_exit` keeps the child from running the parent's exit handlers or flushing stdio buffers it
    // inherited from the fork.
    _exit(0);
  }
  // Sends the stop byte, closes the parent's ends and reaps the child, so no zombie is left
  // behind.
  ~RawSpeedsProcess() {
    if (child_ <= 0) return;
    const char stop = 0;
    (void)write(ask_[1], &stop, 1);
    close(ask_[1]);
    close(answer_[0]);
    int status = 0;
    waitpid(child_, &status, 0);
  }
  RawSpeedsProcess(const RawSpeedsProcess&) = delete;
  RawSpeedsProcess& operator=(const RawSpeedsProcess&) = delete;

  // One request and one reply. The call blocks while the child takes its three passes for each
  // primitive.
  std::optional<RawSpeeds> measure_now() {
    const char go = 1;
    RawSpeeds speeds;
    if (child_ <= 0 || write(ask_[1], &go, 1) != 1 || read(answer_[0], &speeds, sizeof speeds) != sizeof speeds) {
      return std::nullopt;
    }
    return speeds;
  }

 private:
  static RawSpeeds measure(const std::vector<std::uint8_t>& sample, std::vector<std::uint8_t>& body,
                           const crypto::Key& key, std::size_t piece_size) {
    const auto best_speed = [&](const auto& pass) {
      double best = 0;
      for (int i = 0; i < 3; ++i) {
        const auto t = Steady::now();
        pass();
        // Bytes / 1e6 / seconds. Keeping the best of the three passes drops the passes slowed by
        // other load.
        best = std::max(best, sample.size() / 1e6 / seconds_between(t, Steady::now()));
      }
      return best;
    };
    RawSpeeds speeds;
    speeds.sha256 = best_speed([&] { (void)crypto::sha256_digest(sample); });
    speeds.encode_seal = best_speed([&] {
      // Pieces of `piece_size`, and the last one may be shorter: a 10-byte sample with piece size
      // 4 gives pieces of 4, 4 and 2.
      for (std::size_t at = 0; at < sample.size(); at += piece_size) {
        const auto piece = std::span(sample).subspan(at, std::min(piece_size, sample.size() - at));
        // The body is laid out as nonce room, then the encoded bytes, then the tag. Encoding
        // starts after `kNonceSize`, and sealing then covers exactly nonce + encoded + tag.
        const auto encoded =
            chunking::encode_chunk_to(piece, true, 3, std::span(body).subspan(crypto::kNonceSize));
        // A failed encode would make the speed meaningless, so the child aborts instead of
        // reporting it.
        if (!encoded) std::abort();
        (void)crypto::seal_chunk_in_place(key.bytes(),
                                          std::span(body).first(crypto::kNonceSize + *encoded + crypto::kTagSize));
      }
    });
    return speeds;
  }

  // `ask_` carries request bytes from parent to child, and `answer_` carries `RawSpeeds` back; -1
  // marks an end that was never opened.
  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  pid_t child_ = -1;
};

// What the engine's process tells of one run.
struct RunReport {
  bool ok = false;
  // At most 511 characters are formatted into it, so the zeroed last byte always terminates it.
  char error[512] = {};
  Steady::time_point start, end;  // CLOCK_MONOTONIC: one clock for both processes
  std::uint64_t total_files = 0, total_bytes = 0, uploaded_chunks = 0, uploaded_bytes = 0;
  // Mean microseconds per storage PUT, taken from the second of two passes.
  double round_trip_us = 0;
};

// Round-trip PUTs go to this path, and the request hook ignores it, so they neither mark phases
// nor add to the request counts.
constexpr std::string_view kRoundTripPath = "/nowhere";

// Shared between the simulator's request hook and this thread under `mutex`. Each time point
// records the first request of its kind until it is reset.
struct Phases {
  std::mutex mutex;
  std::optional<Steady::time_point> plan, uploading, manifest;
  // Keys are of the form "PUT storage" or "GET api": the method, then whether the path lies under
  // /storage/.
  std::map<std::string, std::uint64_t> counts;
};

}  // namespace

int run_backup_bench(const std::vector<std::string_view>& args) {
  std::optional<std::uint64_t> generate_mb;
  std::string dir_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // `--generate` takes the next argument, and `stoull` throws on a non-number. Any other
    // argument becomes the folder, and the last one wins.
    if (args[i] == "--generate" && i + 1 < args.size()) {
      generate_mb = std::stoull(std::string(args[++i]));
    } else {
      dir_text = args[i];
    }
  }
  if (dir_text.empty()) {
    std::fputs("usage: ormavel-bench backup [--generate MB] DIR\n", stderr);
    return 2;
  }
  // Made absolute so the backup set's path and the engine's roots name the same folder whatever
  // the working directory.
  const fs::path dir = fs::absolute(dir_text);
  if (generate_mb) generate(dir, *generate_mb);
  // Warmed before the reference and both runs, so none of them pays for cold disk reads.
  warm_page_cache(dir);
  const crypto::Key key = crypto::generate_key();
  const auto settings = *chunking::apply_backup_config({}, config::BackupConfig{});
  // Created here so the fork happens before the simulator starts. The piece size is the chunker's
  // average chunk size.
  RawSpeedsProcess raw_speeds(dir, key, settings.chunker.avg_size);

  // Held by a shared pointer that the hook captures, so the hook's state stays alive as long as
  // the hook itself.
  auto phases = std::make_shared<Phases>();
  cloudsim::SimOptions options;
  // The simulator keeps no chunk bodies and logs no request bodies.
  options.model.keep_chunk_bodies = false;
  options.model.check_chunk_hashes = false;
  options.logged_body_requests = 0;
  options.on_request = [phases](std::string_view method, std::string_view path) {
    if (path == kRoundTripPath) return;
    std::lock_guard lock(phases->mutex);
    const auto now = Steady::now();
    // The first plan request marks the start of the plan phase. The first PATCH after it marks the
    // start of transfers, and the first manifest request marks the manifest phase.
    if (path.ends_with("/chunks/plan") && !phases->plan) phases->plan = now;
    if (method == "PATCH" && phases->plan && !phases->uploading) phases->uploading = now;
    if (path.ends_with("/manifest") && !phases->manifest) phases->manifest = now;
    ++phases->counts[path.starts_with("/storage/") ? fmt::format("{} storage", method)
                                                   : fmt::format("{} api", method)];
  };
  auto sim = cloudsim::CloudSim::start(std::move(options));
  if (!sim) {
    fmt::print(stderr, "simulator: {}\n", sim.error());
    return 1;
  }
  auto& model = (*sim)->model();
  // Device sign-in through the simulator: start the flow, approve its user code directly, then
  // poll for the tokens.
  auto device = model.start_device_auth({"Bench PC", "windows", "1.0", "bench"});
  if (!device || !(*sim)->approve_device(device->user_code)) return 1;
  auto tokens = model.poll_device_auth({device->device_code});
  if (!tokens || !tokens->access_token) return 1;
  (void)model.put_key(*tokens->access_token, crypto::cmk_id(key), {base64_encode(key.bytes())});
  api::CreateRemoteBackupSet set;
  set.device_id = tokens->device_id.value_or("");
  set.name = "Bench";
  set.paths = {dir.string()};
  set.schedule.mode = "periodic";
  set.encryption.client_master_key_id = crypto::cmk_id(key);
  auto created = model.create_backup_set(*tokens->access_token, set);
  auto client = api::new_api_client((*sim)->api_url());
  if (!created || !client) return 1;

  // The engine runs in a child process, so that its peak RSS is its own and
  // the simulator's (in this process) is told apart from it.
  int to_parent[2], to_child[2];
  // `to_parent` carries one ready byte and then one `RunReport` per run; `to_child` carries the go
  // bytes.
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    // The child gets its own engine; it reaches the simulator over loopback through the API client
    // and the token pair.
    backup::BackupEngine engine(client->with_tokens(*tokens->access_token, tokens->refresh_token.value_or("")),
                                key, nullptr);
    engine.set_settings(settings);
    RunReport report;
    // The fixed cost of one storage request through the client and the
    // simulator: small PUTs one at a time (the simulator answers 404).
    const std::vector<std::uint8_t> small(4'000, 1);
    constexpr int kRounds = 500;
    // Two passes of 500 PUTs each. The assignment keeps only the second pass, and the first warms
    // the connection.
    for (int warm = 0; warm < 2; ++warm) {
      const auto t0 = Steady::now();
      for (int i = 0; i < kRounds; ++i) {
        (void)engine.storage().send("PUT", (*sim)->base_url() + std::string(kRoundTripPath), {}, small, nullptr);
      }
      report.round_trip_us = seconds_between(t0, Steady::now()) / kRounds * 1e6;
    }
    // The manifest record of one run is passed into the next, so the second run backs up the same
    // folder against the first run's manifest.
    std::optional<std::string> last;
    // Ready; the first run waits until the parent has measured the reference.
    char start_go = 0;
    // Tells the parent it is ready, then waits until the parent has taken the "before" reference,
    // so the reference is not measured during the round trips.
    if (write(to_parent[1], &start_go, 1) != 1 || read(to_child[0], &start_go, 1) != 1) _exit(1);
    for (int run = 0; run < 2; ++run) {
      report.start = Steady::now();
      auto outcome = backup::run_backup_engine(engine, created->id, {{dir}, {}, last}, nullptr);
      report.end = Steady::now();
      report.ok = outcome.has_value();
      if (outcome) {
        last = outcome->manifest_record;
        report.total_files = outcome->total_files;
        report.total_bytes = outcome->total_bytes;
        report.uploaded_chunks = outcome->uploaded_chunks;
        report.uploaded_bytes = outcome->uploaded_bytes;
      } else {
        // Bounded to 511 characters, so the last byte of `error` stays zero.
        fmt::format_to_n(report.error, sizeof report.error - 1, "{}", outcome.error().message());
      }
      char go = 0;
      // The child exits after a failed run, or when no go byte arrives. After the second report it
      // still waits for one more byte before leaving.
      if (write(to_parent[1], &report, sizeof report) != sizeof report || !report.ok ||
          read(to_child[0], &go, 1) != 1) {
        _exit(1);
      }
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  const auto next_report = [&](RunReport& report) {
    return read(to_parent[0], &report, sizeof report) == sizeof report;
  };
  RunReport first_run, second_run;
  // The reference right before and right after the transfers, as the load of
  // a shared machine changes from minute to minute.
  char ready = 0;
  // Blocks until the child has finished its round trips and is ready to start.
  if (read(to_parent[0], &ready, 1) != 1) return 1;
  const auto before = raw_speeds.measure_now();
  if (!before) return 1;
  const char begin_run = 1;
  if (write(to_child[1], &begin_run, 1) != 1) return 1;
  // Takes the counts and empties them, so the second map holds only the second run's requests.
  const auto counts_after = [&] {
    std::lock_guard lock(phases->mutex);
    return std::exchange(phases->counts, {});
  };
  if (!next_report(first_run) || !first_run.ok) {
    // If the read itself failed, `error` is still empty and only the prefix is printed.
    fmt::print(stderr, "backup failed: {}\n", first_run.error);
    return 1;
  }
  const auto first_counts = counts_after();
  const auto after = raw_speeds.measure_now();
  if (!after) return 1;
  // A snapshot of the first run's marks. Only `plan` is reset, so the second run sets just that
  // mark again, giving the end of its inventory.
  Phases seen;
  {
    std::lock_guard lock(phases->mutex);
    seen.plan = phases->plan;
    seen.uploading = phases->uploading;
    seen.manifest = phases->manifest;
    phases->plan.reset();
  }
  const char go = 1;
  if (write(to_child[1], &go, 1) != 1 || !next_report(second_run) || !second_run.ok) {
    fmt::print(stderr, "second backup failed: {}\n", second_run.error);
    return 1;
  }
  (void)write(to_child[1], &go, 1);
  const auto second_counts = counts_after();
  std::optional<Steady::time_point> second_plan;
  {
    std::lock_guard lock(phases->mutex);
    second_plan = phases->plan;
  }
  int status = 0;
  rusage engine_usage{};
  // `wait4` returns the child's resource use: its peak RSS and CPU time over both runs and the
  // round trips.
  wait4(child, &status, 0, &engine_usage);
  const double round_trip_us = first_run.round_trip_us;
  const auto start = first_run.start, end = first_run.end;
  const auto second_start = second_run.start, second_end = second_run.end;
  const RunReport* first = &first_run;

  rusage usage{};
  // `RUSAGE_SELF` covers this process, which hosts the simulator. It excludes both children, and
  // `ru_maxrss` is in KiB, hence the division by 1024 below.
  getrusage(RUSAGE_SELF, &usage);
  // The mean of the two references, taken just before and just after the first run.
  const double raw_sha = (before->sha256 + after->sha256) / 2;
  const double raw_encode_seal = (before->encode_seal + after->encode_seal) / 2;

  const double total_mb = first->total_bytes / 1e6;
  const double files = static_cast<double>(first->total_files);
  // The phases are cut at the first plan, PATCH and manifest requests. A mark that never appeared
  // falls back to the run's end.
  const double inventory = seconds_between(start, seen.plan.value_or(end));
  const double plan = seconds_between(seen.plan.value_or(end), seen.uploading.value_or(end));
  const double transfers = seconds_between(seen.uploading.value_or(end), seen.manifest.value_or(end));
  const double manifest = seconds_between(seen.manifest.value_or(end), end);
  const double unchanged = seconds_between(second_start, second_end);
  fmt::print("{}: {} files, {:.1f} MB; {} chunks uploaded, {:.1f} MB uploaded\n", dir.string(), first->total_files,
             total_mb, first->uploaded_chunks, first->uploaded_bytes / 1e6);
  fmt::print("{:<12} {:>8} {:>10} {:>10}\n", "phase", "s", "MB/s", "files/s");
  const auto row = [&](const char* name, double s, double mb) {
    // Files/s divides the first run's total file count by each phase's time, whatever that phase's
    // work is.
    fmt::print("{:<12} {:>8.2f} {:>10.1f} {:>10.0f}\n", name, s, mb / s, files / s);
  };
  row("inventory", inventory, total_mb);
  row("chunk plan", plan, total_mb);
  row("transfers", transfers, first->uploaded_bytes / 1e6);
  row("manifest", manifest, total_mb);
  row("unchanged", unchanged, total_mb);
  // The second run's time up to its own first plan request; the rest of the unchanged run goes to
  // planning and checking.
  const double second_inventory = seconds_between(second_run.start, second_plan.value_or(second_run.end));
  fmt::print("  of which inventory {:.2f} s, then plan and check {:.2f} s\n", second_inventory,
             unchanged - second_inventory);
  fmt::print("requests, first run:");
  for (const auto& [what, n] : first_counts) fmt::print(" {} {}", what, n);
  fmt::print("\nrequests, unchanged run:");
  for (const auto& [what, n] : second_counts) fmt::print(" {} {}", what, n);
  fmt::print("\npeak RSS of the engine {:.1f} MiB (limit {:.0f} MiB for {} in flight), of the simulator {:.1f} MiB\n",
             engine_usage.ru_maxrss / 1024.0,
             64 + settings.max_concurrent_uploads * 3.0 * settings.chunker.max_size / 1048576.0,
             settings.max_concurrent_uploads, usage.ru_maxrss / 1024.0);
  const auto cpu = [](const rusage& u) {
    // User plus system time in seconds, from the seconds and microseconds fields.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  fmt::print("CPU seconds of the engine {:.2f} (both runs and the round trips below)\n", cpu(engine_usage));
  fmt::print("storage round trip {:.0f} us (4 KB PUT, one at a time)\n", round_trip_us);
  fmt::print("raw SHA-256 {:.1f} MB/s, raw zstd-3 + AES-256-GCM {:.1f} MB/s (one core, a sample of the folder; "
             "the mean of {:.1f} and {:.1f} before and after the first run)\n",
             raw_sha, raw_encode_seal, before->encode_seal, after->encode_seal);
  // Inventory throughput against one core of SHA-256: a value above 1 means the inventory reads
  // and hashes faster than one core can hash.
  fmt::print("inventory / SHA-256 {:.2f} (target >= 2.5 with 4 or more free cores)\n",
             total_mb / inventory / raw_sha);
  fmt::print("transfers / encode+seal {:.2f} (target >= 2 with 4 in flight)\n",
             first->uploaded_bytes / 1e6 / transfers / raw_encode_seal);
  // Close to 1 when planning and checking add little to the unchanged run's inventory.
  fmt::print("unchanged / its inventory {:.2f} (target <= 1.1)\n", unchanged / second_inventory);
  return 0;
}
