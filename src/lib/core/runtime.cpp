#include "runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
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
  // Command bodies do blocking file work inside their task, so the pool is
  // wider than the core count; network work waits elsewhere.
  static boost::asio::thread_pool p(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return p;
}

// Threads started as jobs come, each job on a thread of its own: an idle
// one handed the job directly, or a new one while fewer than `limit` exist;
// past the limit a job waits for the next thread to finish. An idle thread
// lingers briefly for the next job, then ends.
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t limit) : limit_(limit) {}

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
      if (threads_ >= limit_) {
        queued_.push_back(std::move(job));
        return ok_status();
      }
      ++threads_;
    }
    try {
      std::thread(&ElasticPool::loop, this, std::move(job)).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      --threads_;
      return Error{e.what()};
    }
    return ok_status();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;
  };

  void loop(std::function<void()> job) {
    Waiter self;
    while (true) {
      job();
      job = nullptr;
      std::unique_lock lock(mu_);
      if (!queued_.empty()) {
        job = std::move(queued_.front());
        queued_.pop_front();
        continue;
      }
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, std::chrono::seconds(10), [&] { return bool(self.job); })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --threads_;
        return;
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::vector<Waiter*> idle_;
  std::deque<std::function<void()>> queued_;
  std::size_t threads_ = 0;
};

ElasticPool& blocking() {
  // never destroyed: detached threads use it
  static auto* p = new ElasticPool(std::numeric_limits<std::size_t>::max());
  return *p;
}

ElasticPool& network() {
  static auto* p = new ElasticPool(network_threads());
  return *p;
}

}  // namespace

boost::asio::any_io_executor executor() { return pool().get_executor(); }

void spawn(std::function<void()> job) { boost::asio::post(pool(), std::move(job)); }

Status spawn_blocking(std::function<void()> job) { return blocking().submit(std::move(job)); }

std::size_t network_threads() {
  return std::max<std::size_t>(64, 8 * std::size_t{std::thread::hardware_concurrency()});
}

void spawn_network(std::function<void()> job) {
  // Only a thread that cannot be started fails; the task pool then takes the job.
  auto fallback = job;
  if (!network().submit(std::move(job))) spawn(std::move(fallback));
}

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
