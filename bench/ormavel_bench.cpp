// ormavel-bench: throughput of the chunk pipeline, for measuring only.
//
//   ormavel-bench chunk [--min N --avg N --max N] [--list] FILE...
//   ormavel-bench pipeline FILE
//   ormavel-bench http [--requests N]
//   ormavel-bench backup [--generate MB] DIR
//   ormavel-bench restore [--large-mb N] [--small N] DIR
//   ormavel-bench plan [--rounds N]
//   ormavel-bench road [--generate MB] DIR
#include <sched.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "ormavel/core/chunking/chunker.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/http/server.h"

namespace {

using namespace ormavel::core;
using Bytes = std::vector<std::uint8_t>;

// Returns 2, so callers can return it directly as the exit status.
int usage() {
  std::fputs(
      "usage: ormavel-bench chunk [--min N --avg N --max N] [--list] FILE...\n"
      "       ormavel-bench pipeline FILE\n"
      "       ormavel-bench http [--requests N]\n"
      "       ormavel-bench backup [--generate MB] DIR\n"
      "       ormavel-bench restore [--large-mb N] [--small N] DIR\n"
      "       ormavel-bench plan [--rounds N]\n"
      "       ormavel-bench inventory [--threads N] [--rounds N] DIR\n"
      "       ormavel-bench road [--generate MB] DIR\n",
      stderr);
  return 2;
}

// Seconds that `work` takes on the steady clock.
double timed(const std::function<void()>& work) {
  const auto start = system_clock().steady_now();
  work();
  return std::chrono::duration<double>(system_clock().steady_now() - start).count();
}

// Decimal megabytes (1e6 bytes) per second.
double mb_per_s(std::uint64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// Unlike `parse_count` in the inventory bench, zero is accepted here; trailing characters or a
// value too large for 32 bits are rejected.
std::optional<std::uint32_t> parse_size(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The settings a run gets from the default configuration.
chunking::EngineSettings default_engine() {
  // The default configuration is assumed to apply; the result is used without a check.
  return *chunking::apply_backup_config(chunking::EngineSettings{}, config::BackupConfig{});
}

bool valid(const chunking::Chunker& c) {
  // The order min <= avg <= max must hold, and each size must lie within its own range: min 64..1
  // MiB, avg 256..4 MiB, max 1,024..16 MiB. `--min 4096 --avg 2048` fails on the order.
  return c.min_size <= c.avg_size && c.avg_size <= c.max_size && c.min_size >= 64 &&
         c.min_size <= 1'048'576 && c.avg_size >= 256 && c.avg_size <= 4'194'304 &&
         c.max_size >= 1024 && c.max_size <= 16'777'216;
}

int run_chunk(const std::vector<std::string_view>& args) {
  chunking::Chunker chunker = default_engine().chunker;
  bool list = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--min" || arg == "--avg" || arg == "--max") {
      if (i + 1 == args.size()) return usage();
      // The conditional picks which of the three fields the parsed value is written to.
      auto value = parse_size(args[++i]);
      if (!value) return usage();
      (arg == "--min" ? chunker.min_size : arg == "--avg" ? chunker.avg_size : chunker.max_size) = *value;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) return usage();
  if (!valid(chunker)) {
    std::fputs("ormavel-bench: sizes must satisfy min <= avg <= max within the chunker's limits\n", stderr);
    return 2;
  }
  // With --list, standard output carries only the chunk list, so it can be compared.
  std::FILE* report = list ? stderr : stdout;
  for (const auto& file : files) {
    std::expected<chunking::FileChunks, chunking::ChunkingError> result;
    // The timing covers `chunk_file` as a whole, including reading the file.
    const double seconds = timed([&] { result = chunking::chunk_file(chunker, file, {}); });
    if (!result) {
      fmt::print(stderr, "{}: {}\n", file, result.error().message());
      return 1;
    }
    std::uint64_t size = 0;
    for (const auto& c : result->chunks) size += c.length;
    if (list) {
      // One "offset length hash" line per chunk; the file's hash follows on its own line after the
      // summary on stderr.
      for (const auto& c : result->chunks) fmt::print("{} {} {}\n", c.offset, c.length, c.hash);
    }
    fmt::print(report, "{}: {} bytes, {} chunks (min {} avg {} max {}), {:.1f} MB/s\n", file, size,
               result->chunks.size(), chunker.min_size, chunker.avg_size, chunker.max_size,
               mb_per_s(size, seconds));
    if (list) fmt::print("file {}\n", result->file_hash);
  }
  return 0;
}

std::optional<Bytes> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file is loaded into memory, so the stages below work on a buffer and are not slowed
  // by reads.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Raw AES-256-GCM over one buffer: the ceiling for sealing and opening.
void raw_gcm(const Bytes& input, Bytes& output) {
  std::uint8_t key[32] = {1};
  std::uint8_t iv[12] = {2};
  std::uint8_t tag[16];
  // GCM output has the input's length, so `output` must hold at least `input.size()` bytes; the
  // tag goes into `tag` and is not used.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, output.data(), &n, input.data(), static_cast<int>(input.size()));
  EVP_EncryptFinal_ex(ctx, output.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
}

int run_pipeline(const std::string& path) {
  // One core for the whole run, so stages and primitives are measured alike.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const chunking::EngineSettings engine = default_engine();
  auto data = read_whole(path);
  if (!data) {
    fmt::print(stderr, "{}: cannot read\n", path);
    return 1;
  }
  const std::uint64_t total = data->size();
  const crypto::Key master = crypto::generate_key();

  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // offset, length
  const double t_chunk = timed([&] {
    for (std::size_t at = 0; at < data->size();) {
      // Each search is limited to the maximum chunk size or the rest of the data, and the next
      // search starts right after the cut it returns.
      const std::size_t window = std::min<std::size_t>(engine.chunker.max_size, data->size() - at);
      const std::size_t length = chunking::find_cut(engine.chunker, data->data() + at, window);
      cuts.emplace_back(at, length);
      at += length;
    }
  });
  std::vector<crypto::Digest> digests;
  const double t_hash = timed([&] {
    for (auto [at, length] : cuts) digests.push_back(crypto::sha256_digest(std::span(*data).subspan(at, length)));
  });
  std::vector<Bytes> encoded;
  const double t_encode = timed([&] {
    // The same encode arguments as the backup bench's reference.
    for (auto [at, length] : cuts) encoded.push_back(*chunking::encode_chunk(std::span(*data).subspan(at, length), true, 3));
  });
  std::uint64_t encoded_total = 0;
  for (const auto& e : encoded) encoded_total += e.size();
  std::vector<crypto::SealedChunk> sealed;
  const double t_seal = timed([&] {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Each key is derived from the master key and the chunk's digest, so `digests[i]` must line
      // up with `encoded[i]`.
      sealed.push_back(*crypto::seal_chunk(crypto::derive_chunk_key(master, digests[i]).bytes(), encoded[i]));
    }
  });
  // The engine's form: one reused output buffer per stage.
  Bytes encode_buffer;
  const double t_encode_into = timed([&] {
    for (auto [at, length] : cuts) {
      (void)chunking::encode_chunk_into(std::span(*data).subspan(at, length), true, 3, encode_buffer);
    }
  });
  Bytes seal_buffer;
  const double t_seal_into = timed([&] {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      (void)crypto::seal_chunk_into(crypto::derive_chunk_key(master, digests[i]).bytes(), encoded[i],
                                    seal_buffer);
    }
  });
  std::vector<Bytes> opened;
  const double t_open = timed([&] {
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      opened.push_back(*crypto::open_chunk(crypto::derive_chunk_key(master, digests[i]).bytes(),
                                           sealed[i].nonce, sealed[i].ciphertext));
    }
  });
  std::vector<Bytes> decoded;
  const double t_decode = timed([&] {
    for (std::size_t i = 0; i < opened.size(); ++i) {
      // Decodes with the chunk's original length and the restore limit, as a restore does.
      decoded.push_back(*chunking::decode_chunk(opened[i], cuts[i].second, std::nullopt,
                                                chunking::kRestoreDecodeLimit));
    }
  });
  std::size_t mismatches = 0;
  const double t_verify = timed([&] {
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // A chunk counts as a mismatch if its length or its SHA-256 differs from the original.
      mismatches += decoded[i].size() != cuts[i].second || crypto::sha256_digest(decoded[i]) != digests[i];
    }
  });

  // Each primitive runs once over the whole file, with no chunk boundaries: the ceiling each stage
  // is compared with.
  const double raw_sha = timed([&] { (void)crypto::sha256_digest(*data); });
  Bytes gcm_out(data->size() + 16);
  const double raw_aes = timed([&] { raw_gcm(*data, gcm_out); });
  // `ZSTD_compressBound` is the worst-case frame size, so compression cannot run out of room.
  Bytes frame(ZSTD_compressBound(data->size()));
  std::size_t frame_size = 0;
  const double raw_zstd = timed([&] {
    frame_size = ZSTD_compress(frame.data(), frame.size(), data->data(), data->size(), 3);
  });
  Bytes back(data->size());
  const double raw_unzstd = timed([&] {
    (void)ZSTD_decompress(back.data(), back.size(), frame.data(), frame_size);
  });

  fmt::print("{}: {} bytes, {} chunks, compressed to {:.1f}%, {} verify mismatches\n", path, total,
             cuts.size(), 100.0 * encoded_total / total, mismatches);
  fmt::print("{:<10} {:>10} {:>22} {:>11} {:>7}\n", "stage", "MB/s", "primitive", "raw MB/s", "ratio");
  // Every speed is the file's uncompressed size over the stage's time, even for stages that handle
  // compressed bytes, so all rows share one scale. A raw time of 0 prints the speed alone.
  auto row = [&](const char* stage, double seconds, const char* primitive, double raw_seconds) {
    const double speed = mb_per_s(total, seconds);
    if (raw_seconds <= 0) {
      fmt::print("{:<10} {:>10.1f}\n", stage, speed);
      return;
    }
    const double raw = mb_per_s(total, raw_seconds);
    fmt::print("{:<10} {:>10.1f} {:>22} {:>11.1f} {:>7.2f}\n", stage, speed, primitive, raw, speed / raw);
  };
  row("chunk", t_chunk, "", 0);
  row("sha256", t_hash, "SHA-256", raw_sha);
  row("encode", t_encode, "ZSTD_compress level 3", raw_zstd);
  row("seal", t_seal, "AES-256-GCM", raw_aes);
  row("encode>buf", t_encode_into, "ZSTD_compress level 3", raw_zstd);
  row("seal>buf", t_seal_into, "AES-256-GCM", raw_aes);
  row("open", t_open, "AES-256-GCM", raw_aes);
  row("decode", t_decode, "ZSTD_decompress", raw_unzstd);
  row("verify", t_verify, "SHA-256", raw_sha);
  // Any round-trip mismatch makes the exit status 1.
  return mismatches == 0 ? 0 : 1;
}

// Answers every request at once with a small body, like a status route.
class StatusHandler final : public http::Handler {
 public:
  // Reads every request body before answering.
  http::BodyDecision before_body(const http::RequestHead&) override { return http::BodyDecision::read(); }
  http::ServerResponse handle(http::ServerRequest) override {
    http::ServerResponse answer = http::ServerResponse::text(200, std::string(256, 's'));
    // Replaces the value of the response's first header.
    answer.headers[0].value = "application/json";
    return answer;
  }
};

// Sequential requests over one keep-alive connection to an in-process server on loopback.
int run_http(const std::vector<std::string_view>& args) {
  std::uint32_t requests = 200;
  // Only no arguments or exactly "--requests N" with N > 0 are accepted.
  if (args.size() == 2 && args[0] == "--requests") {
    auto value = parse_size(args[1]);
    if (!value || *value == 0) return usage();
    requests = *value;
  } else if (!args.empty()) {
    return usage();
  }
  auto server = http::Server::bind({});
  if (!server) {
    fmt::print(stderr, "ormavel-bench: {}\n", server.error().message());
    return 1;
  }
  (*server)->start(std::make_shared<StatusHandler>());
  const http::Client client;
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/api/status", (*server)->port());
  request.headers.add("x-ormavel-ui-token", std::string(64, 'a'));
  // The first request opens the connection that the timed ones reuse.
  if (auto first = client.send(request); !first || first->status != 200) {
    fmt::print(stderr, "ormavel-bench: the server did not answer\n");
    return 1;
  }
  std::uint32_t failed = 0;
  const double seconds = timed([&] {
    for (std::uint32_t i = 0; i < requests; ++i) {
      auto answer = client.send(request);
      failed += !answer || answer->status != 200;
    }
  });
  (*server)->stop();
  fmt::print("{} sequential keep-alive requests: {:.0f} requests/s, mean latency {:.3f} ms, {} failed\n", requests,
             requests / seconds, seconds * 1000 / requests, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int run_backup_bench(const std::vector<std::string_view>& args);
int run_restore_bench(const std::vector<std::string_view>& args);
int run_plan_bench(const std::vector<std::string_view>& args);
int run_inventory_bench(const std::vector<std::string_view>& args);
#ifdef ORMAVEL_BENCH_ROAD
// Built only with `ORMAVEL_BENCH_ROAD`; without it, "road" falls through to the usage message.
int run_road_bench(const std::vector<std::string_view>& args);
#endif

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // The arguments after the subcommand.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "chunk") return run_chunk(args);
  // Needs exactly one file; any other count falls through to the usage message.
  if (command == "pipeline" && args.size() == 1) return run_pipeline(std::string(args[0]));
  if (command == "http") return run_http(args);
  if (command == "backup") return run_backup_bench(args);
  if (command == "restore") return run_restore_bench(args);
  if (command == "plan") return run_plan_bench(args);
  if (command == "inventory") return run_inventory_bench(args);
#ifdef ORMAVEL_BENCH_ROAD
  if (command == "road") return run_road_bench(args);
#endif
  return usage();
}
