#include "lib/core/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace tirn::rt {
namespace {

TEST(Runtime, BlockingJobsRunConcurrently) {
  // Each blocking job gets a thread: eight jobs that wait for each other
  // only finish if all eight run at once.
  constexpr int kJobs = 8;
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kJobs; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    ASSERT_TRUE(spawn_blocking([&arrived, p] {
                  arrived.fetch_add(1);
                  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                  while (arrived.load() < kJobs && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  p->set_value();
                }).ok());
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(arrived.load(), kJobs);
}

TEST(Runtime, NetworkJobsRunTogetherUpToTheirLimitThenWait) {
  // Every job up to the limit gets a thread of its own at once; the one past
  // it starts only when a thread comes free.
  const std::size_t limit = network_threads();
  ASSERT_GE(limit, 3 * std::size_t{std::thread::hardware_concurrency()});
  std::atomic<std::size_t> running{0};
  std::atomic<bool> release{false};
  std::atomic<bool> last_started{false};
  for (std::size_t i = 0; i < limit; ++i)
    spawn_network([&] {
      running.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running.fetch_sub(1);
    });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() < limit && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), limit);
  auto done = std::make_shared<std::promise<void>>();
  spawn_network([&, done] {
    last_started.store(true);
    done->set_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(last_started.load());
  // The task pool is not where they wait: it still runs work at once.
  std::promise<void> pool_ran;
  spawn([&] { pool_ran.set_value(); });
  EXPECT_EQ(pool_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.store(true);
  EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Runtime, AbortWakesSleepAndRunsHooksOnce) {
  std::promise<bool> slept;
  std::atomic<int> hooks{0};
  auto task = spawn_abortable([&](const std::shared_ptr<TaskHandle>& self) {
    self->on_abort([&] { hooks.fetch_add(1); });
    slept.set_value(self->sleep_for(std::chrono::seconds(30)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  task->abort();
  task->abort();
  auto f = slept.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(hooks.load(), 1);
  // A hook added after the abort runs at once.
  task->on_abort([&] { hooks.fetch_add(1); });
  EXPECT_EQ(hooks.load(), 2);
}

TEST(Runtime, TimerFiresAfterDelay) {
  std::promise<void> fired;
  auto start = std::chrono::steady_clock::now();
  after(std::chrono::milliseconds(50), [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

}  // namespace
}  // namespace tirn::rt
