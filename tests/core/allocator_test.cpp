// The allocator's start-up settings: what a thread frees at the top of its heap goes back to the
// system, even after a block larger than any before was handed back.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/allocator.h"

namespace tova {
namespace {

// This process's anonymous memory, in bytes.
std::int64_t anonymous_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Anonymous:", 0) == 0) return std::stoll(line.substr(10)) * 1024;
  return -1;
}

// In a child process, so that the settings and what earlier tests allocated stay out of it: a
// thread hands back a 24 MB block, fills its heap with 10 MB of 64 KiB blocks and frees them.
// The child's exit status is the memory, in MB, that stayed resident after the frees.
int megabytes_kept_after_frees(bool tuned) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (tuned) tune_allocator();
    std::int64_t kept = -1;
    std::thread worker([&] {
      constexpr std::size_t kLarge = 24u << 20, kBlock = 64u << 10, kBlocks = 160;
      void* large = std::malloc(kLarge);
      if (large == nullptr) return;
      std::memset(large, 1, kLarge);
      std::free(large);
      const std::int64_t before = anonymous_bytes();
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        if (blocks.back() == nullptr) return;
        std::memset(blocks.back(), 1, kBlock);
      }
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
      kept = (anonymous_bytes() - before) >> 20;
    });
    worker.join();
    ::_exit(kept < 0 ? 255 : static_cast<int>(std::min<std::int64_t>(kept, 200)));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Allocator, WhatAThreadFreesAtTheTopOfItsHeapGoesBack) {
  // Without the settings, glibc raised its threshold past the 10 MB when the 24 MB block went back.
  const int untuned = megabytes_kept_after_frees(false);
  ASSERT_NE(untuned, 255);
  EXPECT_GE(untuned, 8);
  const int tuned = megabytes_kept_after_frees(true);
  ASSERT_NE(tuned, 255);
  ASSERT_GE(tuned, 0);
  EXPECT_LE(tuned, 1);
}

}  // namespace
}  // namespace tova
