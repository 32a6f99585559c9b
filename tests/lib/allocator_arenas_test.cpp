// A binary of its own: arenas made by earlier tests' threads would stay.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/runtime.hpp"

namespace {

// The allocator's own report: one <heap> element per arena.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  std::string report(text, size);
  std::free(text);
  int count = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++count;
  return count;
}

TEST(AllocatorArenas, ThreadsAllocatingAtOnceShareTwoArenas) {
  tirn::rt::share_allocator_arenas();
  // Each thread allocates while all the others still hold theirs, as the
  // pools and tool runs do; without the limit each takes an arena.
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> holding{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&holding] {
      std::vector<std::string> held;
      for (int k = 0; k < 64; ++k) held.emplace_back(1024, 'x');
      ++holding;
      while (holding.load() < kThreads) std::this_thread::yield();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(arenas(), tirn::rt::kAllocatorArenas);
}

}  // namespace
