#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lib/core/fs.hpp"
#include "lib/core/runtime.hpp"

extern char** environ;

namespace tirn::cli_spawn {

namespace {

using Clock = std::chrono::steady_clock;

// While a stop flag is given the wait wakes at least this often to look at it.
constexpr std::chrono::milliseconds kStopPoll{5};
// Without a process descriptor (pidfd) exit is only seen by polling.
constexpr std::chrono::milliseconds kExitPoll{2};
constexpr std::chrono::milliseconds kDrain{1000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One captured stream: read while the child runs, finished at end of file or
// at a read error (what was read before it is kept).
struct Stream {
  Fd fd;
  std::string text;
  bool done = false;
  std::size_t limit = kStreamLimit;
  bool overflowed = false;

  void read_available() {
    char buf[65536];
    while (!done) {
      ssize_t n = fs::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
      if (n > 0) {
        if (text.size() + static_cast<std::size_t>(n) > limit) {
          // Past the cap: stop reading; the run then stops the tool.
          overflowed = true;
          done = true;
          fd.reset();
          text.clear();
          text.shrink_to_fit();
          return;
        }
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      done = true;  // end of file, or a read error
      fd.reset();
    }
  }

  // A stream that did not finish in time, or is not UTF-8, is handed on empty.
  std::string take() {
    if (!done || !fs::valid_utf8(text)) return {};
    return std::move(text);
  }
};

// A process-wide SIGCHLD set to "ignore" (or SA_NOCLDWAIT) makes the kernel
// reap children by itself, and every exit status would then be lost.
void keep_sigchld_reapable() {
  struct sigaction sa {};
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  bool ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
  if (!ignored && !(sa.sa_flags & SA_NOCLDWAIT)) return;
  if (ignored) sa.sa_handler = SIG_DFL;
  sa.sa_flags &= ~SA_NOCLDWAIT;
  ::sigaction(SIGCHLD, &sa, nullptr);
  static std::once_flag told;
  std::call_once(told, [] { std::fprintf(stderr, "SIGCHLD 处于忽略状态，已恢复默认处理以便回收子进程\n"); });
}

// Kills the child's whole process group (it leads one of its own), then the
// child itself in case it left the group, and reaps it.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  fs::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
}

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

Result<Spawned> start(const std::string& path, const std::vector<std::string>& args) {
  // The kernel reads each argument up to its first NUL: a value holding one
  // would reach the tool cut short (`a\0--force` as `a`), so it never starts.
  if (path.find('\0') != std::string::npos) return Error{"进程拉起失败: 程序路径含 NUL 字符"};
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find('\0') != std::string::npos)
      return Error{"进程拉起失败（" + path + "）: 第 " + std::to_string(i + 1) + " 个参数含 NUL 字符"};
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error{"进程拉起失败（" + path + "）: " + fs::os_error_text(errno)};
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Error{"进程拉起失败（" + path + "）: " + fs::os_error_text(errno)};
  Fd err_r(err[0]), err_w(err[1]);

  // The child gets the null device, the two pipes and nothing else: every
  // other descriptor is closed whether or not it was opened close-on-exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Default dispositions (SIGPIPE included) and an empty mask, whatever this
  // thread blocks or the process ignores; a group of its own so that a kill
  // reaches whatever the tool started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"进程拉起失败（" + path + "）: " + fs::os_error_text(rc)};

  Spawned s;
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  ::fcntl(s.out.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(s.err.get(), F_SETFL, O_NONBLOCK);
  return s;
}

int poll_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Waits up to `wait` for output or (with a pidfd) the child's exit, and reads
// whatever arrived. Both pipes are drained while waiting, so a child that
// prints a lot never blocks on a full pipe.
void wait_and_read(Stream& out, Stream& err, int pidfd, Clock::duration wait) {
  pollfd fds[3];
  Stream* streams[2];
  nfds_t n = 0;
  for (Stream* s : {&out, &err}) {
    if (s->done) continue;
    streams[n] = s;
    fds[n++] = {s->fd.get(), POLLIN, 0};
  }
  nfds_t pipes = n;
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  int r = ::poll(fds, n, poll_ms(wait));
  if (r <= 0) return;
  for (nfds_t i = 0; i < pipes; ++i)
    if (fds[i].revents) streams[i]->read_available();
}

}  // namespace

json::Json to_json(const CliSpawnOutcome& o) {
  json::Json j = json::Json::object();
  j["exitCode"] = o.exitCode ? json::Json(*o.exitCode) : json::Json(nullptr);
  j["stdout"] = o.stdoutText;
  j["stderr"] = o.stderrText;
  j["timedOut"] = o.timedOut;
  return j;
}

Result<CliSpawnOutcome> run_tirn_cli_with_cancel(const std::string& path, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout, const StopFlag& stop,
                                                 std::size_t stream_limit) {
  keep_sigchld_reapable();
  auto spawned = start(path, args);
  if (!spawned) return spawned.error();
  const pid_t pid = spawned->pid;
  Stream out{std::move(spawned->out), {}, false, stream_limit};
  Stream err{std::move(spawned->err), {}, false, stream_limit};
  auto too_large = [&] {
    const char* which = out.overflowed ? "标准输出" : "标准错误";
    const std::string cap = stream_limit >= (std::size_t{1} << 20) ? std::to_string(stream_limit >> 20) + " MiB"
                                                                   : std::to_string(stream_limit) + " 字节";
    return Error{std::string("tirn 输出过大：") + which + "超过 " + cap + " 上限，已停止该进程（" + path + "）"};
  };
  // A pidfd turns the wait for exit into a blocking poll; without one (an
  // old kernel, no descriptors left) the loop polls the status instead.
  // Through the system call: this C library's pidfd header lacks C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  CliSpawnOutcome outcome;
  const auto started = Clock::now();
  const auto deadline = started + timeout;
  while (true) {
    if (stop && stop->load()) {
      kill_and_reap(pid);
      break;
    }
    if (out.overflowed || err.overflowed) {
      kill_and_reap(pid);
      return too_large();
    }
    int status = 0;
    pid_t r = fs::retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (r < 0) return Error{"进程状态查询失败: " + fs::os_error_text(errno)};
    if (r == pid) {
      if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      outcome.timedOut = true;
      break;
    }
    Clock::duration wait = deadline - now;
    if (stop) wait = std::min<Clock::duration>(wait, kStopPoll);
    if (!pidfd) wait = std::min<Clock::duration>(wait, kExitPoll);
    wait_and_read(out, err, pidfd.get(), wait);
  }

  // A background process that inherited a pipe may hold it open: wait at
  // most 1 s for the ends of file, then close our ends and move on.
  const auto drain_end = Clock::now() + kDrain;
  while (!(out.done && err.done)) {
    auto now = Clock::now();
    if (now >= drain_end) break;
    wait_and_read(out, err, -1, drain_end - now);
  }
  if (out.overflowed || err.overflowed) return too_large();
  outcome.stdoutText = out.take();
  outcome.stderrText = err.take();
  return outcome;
}

void run_on_blocking_pool(std::string path, std::vector<std::string> args, std::chrono::milliseconds timeout,
                          StopFlag stop, OutcomeCallback done, std::string_view join_prefix) {
  auto reply = std::make_shared<OutcomeCallback>(std::move(done));
  std::string prefix(join_prefix);
  Status submitted = rt::spawn_blocking(
      [path = std::move(path), args = std::move(args), timeout, stop = std::move(stop), reply, prefix]() mutable {
        Result<CliSpawnOutcome> result = Error{""};
        try {
          result = run_tirn_cli_with_cancel(path, args, timeout, stop);
        } catch (const std::exception& e) {
          result = Error{prefix + e.what()};
        } catch (...) {
          result = Error{prefix + "blocking task failed"};
        }
        (*reply)(std::move(result));
      });
  if (!submitted) (*reply)(Error{prefix + submitted.message()});
}

}  // namespace tirn::cli_spawn
