// ormavel-bench plan: the steps of one chunk plan of a full batch, the first
// time (every chunk to upload) and again once the service holds them all: the
// request written and read, the simulator's plan, its answer written and read,
// and the whole call through the client and the simulator on loopback.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/digest.h"

namespace {

using namespace ormavel;
using namespace ormavel::core;
using Steady = std::chrono::steady_clock;

// Rounds per step; 1 under callgrind.
std::uint32_t rounds = 7;

// The median of `rounds` runs of `work`, in milliseconds.
double median_ms(const std::function<void()>& work) {
  // Each round's time is pushed and then sorted. With rounds at 7, sorted index 3 is the median;
  // with rounds at 1, index 0 is the only value. rounds is 7 by default, and run_plan_bench
  // rejects 0, so ms is never empty when indexed.
  std::vector<double> ms;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    const auto start = Steady::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // For an even count such as 4, index 2 is taken, the upper of the two middle values, with no
  // averaging.
  return ms[ms.size() / 2];
}

void row(std::string_view step, double ms, std::size_t bytes) {
  // bytes / 1e3 / ms is kilobytes per millisecond, which equals MB/s: 500,000 bytes in 2 ms prints
  // 250.0. A byte count of 0 prints 0.0 instead of a rate, as for the simulator step, which writes
  // no text.
  fmt::print("{:<26} {:>9.2f} {:>10.1f}\n", step, ms, bytes == 0 ? 0.0 : bytes / 1e3 / ms);
}

// Times every step of planning `request` in `snapshot_id`; the plan of the
// last round is returned.
api::ChunkPlanResponse time_plan(cloudsim::CloudSim& sim, const api::ApiClient& client, const std::string& token,
                                 const std::string& snapshot_id, const api::ChunkPlanRequest& request) {
  // The plan step calls the model directly, so its row holds neither JSON work nor the loopback
  // call.
  cloudsim::CloudModel& model = sim.model();
  std::string request_text;
  // request_text keeps the last round's text; its size feeds the write, read and loopback rows.
  double ms = median_ms([&] { request_text = json::to_text(request); });
  row("write request", ms, request_text.size());
  row("read request", median_ms([&] { (void)json::from_text<api::ChunkPlanRequest>(request_text); }),
      request_text.size());
  api::ChunkPlanResponse plan;
  // The plan of the last round stays in plan; the answer rows write and read it, and it is what
  // the caller gets back.
  row("plan in the simulator", median_ms([&] { plan = *model.plan_chunks(token, snapshot_id, request); }), 0);
  std::string answer_text;
  // The answer is wrapped in api::Wrapper before it is written, so this text and the read step
  // below use the wrapped form, not the bare response.
  ms = median_ms([&] { answer_text = json::to_text(api::Wrapper<api::ChunkPlanResponse>{plan}); });
  row("write answer", ms, answer_text.size());
  row("read answer",
      median_ms([&] { (void)json::from_text<api::Wrapper<api::ChunkPlanResponse>>(answer_text); }),
      answer_text.size());
  // ok only goes from true to false. Once one call fails, && skips the call in every later round,
  // and a single note is printed after the row.
  bool ok = true;
  row("whole call on loopback", median_ms([&] { ok = ok && api::plan_chunks(client, snapshot_id, request); }),
      request_text.size() + answer_text.size());
  if (!ok) fmt::print("  (a call failed)\n");
  return plan;
}

// Status 2 means bad arguments; setup failures in run_plan_bench return 1.
int usage() {
  std::fputs("usage: ormavel-bench plan [--rounds N]\n", stderr);
  return 2;
}

}  // namespace

int run_plan_bench(const std::vector<std::string_view>& args) {
  // Only two forms pass: no arguments, or exactly "--rounds N". from_chars must use up all of N
  // and N must be nonzero, so "--rounds 5x" and "--rounds 0" both print usage.
  if (args.size() == 2 && args[0] == "--rounds") {
    auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), rounds);
    if (ec != std::errc{} || end != args[1].data() + args[1].size() || rounds == 0) return usage();
  } else if (!args.empty()) {
    return usage();
  }
  cloudsim::SimOptions options;
  // Chunk bodies are not kept and hashes are not checked, so the PUTs made after the first plan
  // need no real chunk content.
  options.model.keep_chunk_bodies = false;
  options.model.check_chunk_hashes = false;
  options.logged_body_requests = 0;
  auto sim = cloudsim::CloudSim::start(std::move(options));
  if (!sim) {
    fmt::print(stderr, "simulator: {}\n", sim.error());
    return 1;
  }
  cloudsim::CloudModel& model = (*sim)->model();
  // Sign-in follows the device flow: start it, approve the user code through the simulator, then
  // poll once for tokens. Any failure ends with status 1.
  auto device = model.start_device_auth({"Bench PC", "windows", "1.0", "bench"});
  if (!device || !(*sim)->approve_device(device->user_code)) return 1;
  auto tokens = model.poll_device_auth({device->device_code});
  if (!tokens || !tokens->access_token) return 1;
  const std::string& token = *tokens->access_token;
  const std::string key_id(64, 'k');
  (void)model.put_key(token, key_id, {std::string(44, 'A')});
  api::CreateRemoteBackupSet set;
  set.device_id = tokens->device_id.value_or("");
  set.name = "Bench";
  set.paths = {"/bench"};
  set.schedule.mode = "periodic";
  set.encryption.client_master_key_id = key_id;
  // The backup set ties the signed-in device to the key id; both restore points below are created
  // under its id.
  auto created = model.create_backup_set(token, set);
  auto client = api::new_api_client((*sim)->api_url());
  if (!created || !client) return 1;
  const api::ApiClient api_client = client->with_tokens(token, tokens->refresh_token.value_or(""));

  api::ChunkPlanRequest request;
  // One plan holds kMaxPlannedChunks chunks. Each chunk's two hashes come from its index, and its
  // size is 4096 + i, so chunk 0 has 4096 bytes and chunk 9 has 4105. No two entries share a hash.
  for (std::size_t i = 0; i < cloudsim::kMaxPlannedChunks; ++i) {
    request.chunks.push_back({crypto::sha256_hex(fmt::format("/file-{}:0:{}", i, 4096 + i)),
                              crypto::sha256_hex(fmt::format("content {}", i)), 4096 + i});
  }
  // Every restore point gets the same timestamp and kind "full"; only the name differs.
  const auto new_point = [&](std::string_view name) {
    return model.create_restore_point(token, created->id, {std::string(name), "2026-01-01T10:00:00+00:00", "full", {}});
  };
  const auto first = new_point("bench-1");
  if (!first) return 1;
  fmt::print("{} chunks in one plan\n{:<26} {:>9} {:>10}\n", request.chunks.size(), "step", "ms", "MB/s");
  fmt::print("first plan (every chunk to upload)\n");
  // The first plan's upload list is kept so that every chunk in it can be stored before the second
  // plan.
  const api::ChunkPlanResponse uploads = time_plan(**sim, api_client, token, first->id, request);
  for (const auto& target : uploads.upload) {
    // substr drops as many leading characters as the simulator's base URL has, leaving the rest of
    // chunk_url as the path given to storage_put.
    const std::string url = target.chunk_url.substr((*sim)->base_url().size());
    if (!model.storage_put(cloudsim::StorageRequest{"PUT", url, 0, std::string(64, '0'), {}})) return 1;
  }
  // The second restore point gets the same request, now with every chunk stored, so this plan
  // times the held case; its result is dropped.
  const auto second = new_point("bench-2");
  if (!second) return 1;
  fmt::print("plan again (every chunk held)\n");
  (void)time_plan(**sim, api_client, token, second->id, request);
  return 0;
}
