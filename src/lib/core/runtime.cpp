#include "runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tirn::rt {

namespace {

boost::asio::thread_pool& pool() {
  // Command bodies do blocking file and network work inside their task, so
  // the pool is wider than the core count.
  static boost::asio::thread_pool p(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return p;
}

class BlockingPool {
 public:
  Status submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Waiter* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return ok_status();
      }
    }
    try {
      std::thread(&BlockingPool::loop, this, std::move(job)).detach();
    } catch (const std::system_error& e) {
      return Error{e.what()};
    }
    return ok_status();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;
  };

  // Each job gets a thread of its own: an idle one handed the job directly,
  // or a new one. An idle thread lingers briefly for the next job, then ends.
  void loop(std::function<void()> job) {
    Waiter self;
    while (true) {
      job();
      job = nullptr;
      std::unique_lock lock(mu_);
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, std::chrono::seconds(10), [&] { return bool(self.job); })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Waiter*> idle_;
};

BlockingPool& blocking() {
  static auto* p = new BlockingPool();  // never destroyed: detached threads use it
  return *p;
}

}  // namespace

boost::asio::any_io_executor executor() { return pool().get_executor(); }

void spawn(std::function<void()> job) { boost::asio::post(pool(), std::move(job)); }

Status spawn_blocking(std::function<void()> job) { return blocking().submit(std::move(job)); }

struct TaskHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> hooks;
};

std::shared_ptr<TaskHandle::State> TaskHandle::make_state() { return std::make_shared<State>(); }

void TaskHandle::abort() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state_->mu);
    if (aborted_.exchange(true)) return;
    hooks.swap(state_->hooks);
  }
  state_->cv.notify_all();
  for (auto& h : hooks) h();
}

void TaskHandle::on_abort(std::function<void()> hook) {
  {
    std::lock_guard lock(state_->mu);
    if (!aborted_.load()) {
      state_->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool TaskHandle::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_for(lock, d, [&] { return aborted_.load(); });
}

std::shared_ptr<TaskHandle> spawn_abortable(std::function<void(const std::shared_ptr<TaskHandle>&)> job) {
  auto handle = std::make_shared<TaskHandle>();
  spawn([handle, job = std::move(job)] { job(handle); });
  return handle;
}

void after(std::chrono::milliseconds d, std::function<void()> f) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor(), d);
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code& ec) {
    if (!ec) f();
  });
}

// The C library gives threads that allocate at the same moment arenas of their
// own, up to eight per core, and an arena's freed room serves only the threads
// that use it. With the pools, tool runs and name lookups the process held some
// 40 arenas, and each round of opening every view added about 0.7 MB of them
// while what it used stayed at 6 MB. Two arenas share that room; the process
// allocates little, and seldom from two threads at once.
void share_allocator_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace tirn::rt
