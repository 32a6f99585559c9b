#pragma once

// The one asynchronous runtime of the process: a worker pool for command
// tasks, created on first use; a blocking pool that grows by one thread per
// running blocking job (tool runs); a bounded elastic place for blocking
// network work; timers; and cooperative abort of a task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "result.hpp"

namespace tirn::rt {

// Worker pool executor, for timers and posting.
boost::asio::any_io_executor executor();

// Runs `job` on a worker thread.
void spawn(std::function<void()> job);

// Runs `job` on the blocking pool: an idle blocking thread if there is one,
// else a new one. Fails only when no thread can be started.
Status spawn_blocking(std::function<void()> job);

// Runs `job` where blocking network work waits, apart from the worker pool,
// so that a slow service never holds up commands that only touch local
// files: a thread per job, started on demand and ended when idle, up to
// network_threads() at once; past that a job waits for a free thread.
void spawn_network(std::function<void()> job);
// Far more than the page sends at once (a handful of reads per view, each
// ended by its own time-out); the limit only stops a runaway caller from
// starting threads without end.
std::size_t network_threads();

// Abort handle of a task: the task checks `aborted()` and may register a
// hook that runs once on abort (to close a socket, wake a wait).
class TaskHandle {
 public:
  void abort();
  bool aborted() const { return aborted_.load(); }
  // Runs `hook` at once if already aborted.
  void on_abort(std::function<void()> hook);
  // Sleeps up to `d`; returns false when aborted meanwhile.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> aborted_{false};
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

std::shared_ptr<TaskHandle> spawn_abortable(std::function<void(const std::shared_ptr<TaskHandle>&)> job);

// Runs `f` after `d` on a worker thread.
void after(std::chrono::milliseconds d, std::function<void()> f);

// Keeps the C library's allocator to kAllocatorArenas arenas for every thread
// started from now on. Call first, before any thread exists.
inline constexpr int kAllocatorArenas = 2;
void share_allocator_arenas();

}  // namespace tirn::rt
