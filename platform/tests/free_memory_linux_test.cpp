#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/platform/free_memory.h"

namespace ormavel::platform {
namespace {

long faults_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Seen {
  long faults_second_round = 0;  // while 32 MiB of small blocks, freed once, are taken again
  std::size_t free_after_large_round = 0;  // what the heap holds free once 96 MiB of them are freed
  bool large_block_mapped_alone = false;
  bool large_block_given_back = false;
};

// Takes `bytes` in blocks of a few KiB, touches them and frees them; the
// faults counted meanwhile.
long allocation_round(std::vector<void*>& blocks, std::size_t bytes) {
  constexpr std::size_t kBlock = 4000;
  blocks.resize(bytes / kBlock);
  const long before = faults_now();
  for (auto& b : blocks) std::memset(b = std::malloc(kBlock), 1, kBlock);
  const long faults = faults_now() - before;
  for (void* b : blocks) std::free(b);
  return faults;
}

// In a child process, so that the test program keeps its allocator's settings.
Seen in_child(bool hold) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    if (hold) hold_freed_memory_for_reuse();
    Seen seen;
    // First, while no free memory can hold it.
    const std::size_t mapped = ::mallinfo2().hblkhd;
    auto* volatile large = static_cast<char*>(std::malloc(8 << 20));
    large[0] = 1;  // used, so that the compiler keeps the allocation
    seen.large_block_mapped_alone = ::mallinfo2().hblkhd >= mapped + (8 << 20);
    std::free(large);
    seen.large_block_given_back = ::mallinfo2().hblkhd == mapped;
    std::vector<void*> blocks;
    allocation_round(blocks, 32 << 20);
    seen.faults_second_round = allocation_round(blocks, 32 << 20);
    allocation_round(blocks, 96 << 20);
    seen.free_after_large_round = ::mallinfo2().fordblks;
    (void)!::write(pipe_ends[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  Seen seen;
  const bool read_all = ::read(pipe_ends[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return seen;
}

TEST(HeldFreedMemory, ASecondRoundOfWorkFindsItsPagesWithinTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#endif
  const Seen plain = in_child(false);
  const Seen held = in_child(true);
  // 32 MiB are about 8,000 pages: without the setting the heap gives its free
  // end back and every page faults again; with it, next to none do.
  EXPECT_GT(plain.faults_second_round, 4000);
  EXPECT_LT(held.faults_second_round, 400);
  EXPECT_LT(held.free_after_large_round, std::size_t{8} << 20) << "past 64 MiB the free end goes back";
  EXPECT_TRUE(held.large_block_mapped_alone);
  EXPECT_TRUE(held.large_block_given_back);
}

}  // namespace
}  // namespace ormavel::platform
