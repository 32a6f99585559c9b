/*
 * Runs a small helper program through the runner and checks what comes back: exit status, both
 * output streams and the time-out mark. Runs end in several ways here: by themselves, by the time
 * limit, by a stop flag, by too much output or by a failed start. The first three give an outcome,
 * the last two an error. Other tests compare the state of the child or of this process around a
 * run, such as open descriptors, signals and child processes left over. The time bounds are kept
 * loose so that a busy machine does not fail them.
 */
#include "cli_spawn/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cli_spawn/support.hpp"
#include "lib/core/command.hpp"

namespace tirn::cli_spawn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first argument selects what this program does, for example `exit`, `hang` or `flood`.
const std::string kChild = TIRN_TEST_CHILD;

// For runs that are expected to give an outcome. An error marks the test as failed but still
// returns an empty outcome, so the caller can go on without reading a value that is not there.
CliSpawnOutcome run_ok(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s,
                       StopFlag stop = nullptr) {
  auto r = run_tirn_cli_with_cancel(kChild, args, timeout, std::move(stop));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return r.ok() ? *r : CliSpawnOutcome{};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(Runner, OutcomesOfFinishedRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Empty when a signal ended the process, since there is no exit status then.
    std::optional<int> exit;
    std::string out, err;
  } cases[] = {
      {"both streams and a non-zero status", {"print", "to out\n", "to err\n", "3"}, 3, "to out\n", "to err\n"},
      {"silent success", {"exit", "0"}, 0, "", ""},
      {"status 255", {"exit", "255"}, 255, "", ""},
      {"ended by a signal from itself", {"selfkill"}, std::nullopt, "bye\n", ""},
      {"stdout not UTF-8 is dropped whole", {"badutf8"}, 0, "", "fine\n"},
      {"standard input is the null device", {"stdin"}, 0, "eof\n", ""},
      {"each value one argument, unchanged",
       {"args", "", "a b", "\"q\"", "line\nbreak", "--dash", "-x", "中文 ", "$HOME", "*"},
       0,
       "0:\n3:a b\n3:\"q\"\n10:line\nbreak\n6:--dash\n2:-x\n7:中文 \n5:$HOME\n1:*\n",
       ""},
  };
  // The `args` case prints each argument as byte length and text: two Chinese characters of 3
  // bytes and a space make 7. `$HOME` and `*` come back as written, which shows that no shell is
  // involved. The `badutf8` case shows that the streams are judged apart: stdout is dropped and
  // stderr stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = run_ok(c.args);
    EXPECT_EQ(o.exitCode, c.exit);
    EXPECT_EQ(o.stdoutText, c.out);
    EXPECT_EQ(o.stderrText, c.err);
    EXPECT_FALSE(o.timedOut);
  }
}

TEST(Runner, OutcomeJsonKeepsKeyOrderAndNull) {
  // The key order and the explicit null are part of the format, so the dumped text is compared and
  // not the parsed value.
  CliSpawnOutcome o{std::nullopt, "a", "b", true};
  EXPECT_EQ(dump(to_json(o)), R"({"exitCode":null,"stdout":"a","stderr":"b","timedOut":true})");
  o.exitCode = 2;
  o.timedOut = false;
  EXPECT_EQ(dump(to_json(o)), R"({"exitCode":2,"stdout":"a","stderr":"b","timedOut":false})");
}

TEST(Runner, TimeOutKillsAndKeepsWhatWasPrinted) {
  // Long enough for a slow start to print first, on a loaded machine too.
  auto t0 = Clock::now();
  auto o = run_ok({"hang"}, 1000ms);
  EXPECT_EQ(o.exitCode, std::nullopt);
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.stdoutText, "started\n");
  EXPECT_EQ(o.stderrText, "err started\n");
  // Leaves two seconds beyond the limit for killing the child and reading what it had printed.
  EXPECT_LT(ms_since(t0), 3000);
}

TEST(Runner, StopFlagEndsTheRunPromptly) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    // Gives the child time to print its first line, which is expected in the outcome below.
    std::this_thread::sleep_for(300ms);
    // Written before the flag is set. The runner returns after it has seen the flag, so the main
    // thread can read this time before joining.
    stopped_at = Clock::now();
    flag->store(true);
  });
  auto o = run_ok({"hang"}, 10s, flag);
  // Taken before the join, so that waiting for the helper thread is not counted.
  double latency = ms_since(stopped_at);
  stopper.join();
  EXPECT_EQ(o.exitCode, std::nullopt);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.stdoutText, "started\n");
  // The bound here is loose for loaded test machines; the benchmark measures it.
  EXPECT_LT(latency, 250);
}

// A cancel that arrives before the start yields an ordinary outcome without a status, not an
// error. The output is not checked, since the child may be killed before it prints.
TEST(Runner, FlagSetBeforeTheStartStillStartsAndKills) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto o = run_ok({"hang"}, 10s, flag);
  EXPECT_EQ(o.exitCode, std::nullopt);
  EXPECT_FALSE(o.timedOut);
}

// The kill reaches what the tool itself started in its process group.
TEST(Runner, KillReachesTheWholeProcessGroup) {
  auto o = run_ok({"group"}, 2000ms);
  ASSERT_TRUE(o.timedOut);
  ASSERT_FALSE(o.stdoutText.empty());
  // The child prints the process id of the process it started itself.
  pid_t grandchild = std::stoi(o.stdoutText);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // The third field of this file is the state, and `Z` is a process that has ended but has not
    // been reaped. Either that or an unreadable file counts as gone. Ending takes a moment after
    // the kill, hence up to 100 tries of 10 ms.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// The child exits at once, but a process it left behind keeps stdout open. The runner must then
// wait about one second for the end of the stream and give up, rather than use the full 10
// seconds.
TEST(Runner, BackgroundHolderOfStdoutDelaysByTheDrainOnly) {
  auto t0 = Clock::now();
  auto o = run_ok({"background"});
  double took = ms_since(t0);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.stdoutText, "");  // its end of file did not come in time
  EXPECT_GT(took, 900);
  EXPECT_LT(took, 2500);
}

TEST(Runner, LargeOutputOnBothStreamsWithoutDeadlock) {
  // 10 MiB is far more than a pipe holds, so the child would block for good if one stream were
  // read to its end before the other. It also stays below the 16 MiB cap.
  const std::size_t n = 10 * 1024 * 1024;
  auto o = run_ok({"big", std::to_string(n)});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.stdoutText.size(), n);
  EXPECT_EQ(o.stderrText.size(), n);
}

// A stream past its cap stops the tool at once and fails the run; at the cap
// exactly the output is kept.
TEST(Runner, OutputPastTheCapStopsTheTool) {
  struct Case {
    const char* what;
    std::string fd;
    std::size_t bytes, limit;
    std::string error;  // empty: the run succeeds (the child then hangs until the time-out)
  } cases[] = {
      {"300 MB on standard output, the real cap", "1", std::size_t{300} << 20, kStreamLimit,
       "tirn 输出过大：标准输出超过 16 MiB 上限，已停止该进程（"},
      {"standard error past a small cap", "2", 5000, 4096, "tirn 输出过大：标准错误超过 4096 字节 上限"},
      {"exactly the cap", "1", 4096, 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = Clock::now();
    // The cap is the last argument, so small limits can be tested with little data. At exactly
    // 4096 bytes the run goes on until the 1500 ms limit and still counts as a success with
    // timedOut set.
    auto r = run_tirn_cli_with_cancel(kChild, {"flood", c.fd, std::to_string(c.bytes)}, 1500ms, nullptr, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_TRUE(r->timedOut);
      EXPECT_EQ(r->stdoutText.size(), c.bytes);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
    EXPECT_LT(ms_since(start), 1400) << "stopped by the cap, not by the time-out";
  }
}

// A program that cannot be started gives an error result, unlike one that starts and fails. The
// first file exists but has no execute permission, the second does not exist, hence the errors 13
// and 2.
TEST(Runner, StartFailuresNameThePathAndTheSystemError) {
  testing::TempHome home;
  home.write("plain", "not a program");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {home.str() + "/plain", "Permission denied (os error 13)"},
      {home.str() + "/absent", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = run_tirn_cli_with_cancel(c.path, {}, 1s, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "进程拉起失败（" + c.path + "）: " + c.error);
  }
}

// The kernel would cut an argument at its NUL (`a\0--force` reaching the
// tool as `a`): such a run never starts.
TEST(Runner, ArgumentHoldingNulIsRefusedBeforeTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"args", "delete", std::string("a\0--force", 9)}, "第 3 个参数含 NUL 字符"},
      {{std::string(1, '\0')}, "第 1 个参数含 NUL 字符"},
  };
  for (const auto& c : cases) {
    auto r = run_tirn_cli_with_cancel(kChild, c.args, 10s, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "进程拉起失败（" + kChild + "）: " + c.error);
  }
  // Everything else goes on unchanged, empty arguments included.
  auto out = run_ok({"args", "", "a b", "--force"});
  EXPECT_EQ(out.stdoutText, "0:\n3:a b\n7:--force\n");
}

// The child sees only its three standard descriptors, whatever the
// application had open without close-on-exec.
TEST(Runner, NoDescriptorOfTheApplicationLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A lower number would mean that a standard descriptor was closed here, and the child's list
  // could then not show a leak.
  ASSERT_GE(leaky, 3);
  auto o = run_ok({"fds"});
  ::close(leaky);
  EXPECT_EQ(o.stdoutText, "0\n1\n2\n");
}

// Blocked and ignored signals are inherited by a started program unless they are reset, so this
// process sets both before the run. They are put back before the first assertion, so a failure
// does not affect later tests.
TEST(Runner, ChildStartsWithDefaultSignalsAndEmptyMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  auto o = run_ok({"signals"});
  ::signal(SIGHUP, old_hup);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  // Both values are hexadecimal masks in which bit n-1 stands for signal n. An inherited SIGHUP,
  // number 1, would show as 0x1 in the second one.
  ASSERT_EQ(std::sscanf(o.stdoutText.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << o.stdoutText;
  EXPECT_EQ(blocked, 0u);
  // The C library keeps its two internal real-time signals (32 and 33)
  // ignored across the spawn; no program can use them, so only the others
  // count here.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u);
}

// While SIGCHLD is ignored the kernel discards the status of ended children, and waiting for one
// fails. The runner must therefore change the setting before it starts the child, which the last
// check confirms.
TEST(Runner, ExitStatusSurvivesAnIgnoredSigchld) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto o = run_ok({"exit", "7"});
  auto now = ::signal(SIGCHLD, old);
  EXPECT_EQ(o.exitCode, 7);
  EXPECT_NE(now, SIG_IGN);
}

TEST(Runner, ManyRunsLeaveNoChildAndNoDescriptor) {
  // One run before the count, so that descriptors opened once on first use are not taken for a
  // leak.
  run_ok({"exit", "0"});
  const std::size_t before = testing::open_fd_count();
  for (int i = 0; i < 500; ++i) {
    auto o = run_ok({"print", "x", "y", std::to_string(i % 3)});
    ASSERT_EQ(o.exitCode, i % 3);
  }
  // A limit of 1 ms exercises the kill path, where cleaning up differs from a normal exit.
  for (int i = 0; i < 20; ++i) run_ok({"hang"}, 1ms);
  EXPECT_EQ(testing::open_fd_count(), before);
  errno = 0;
  // ECHILD means that this process has no children at all, neither running nor waiting to be
  // reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Runner, BlockingPoolHandsTheOutcomeBack) {
  // The callback refers to this local object, which is sound because get() below blocks until the
  // callback has set the value.
  std::promise<Result<CliSpawnOutcome>> done;
  run_on_blocking_pool(kChild, {"print", "o", "e", "4"}, 5s, nullptr,
                       [&](Result<CliSpawnOutcome> r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(r->stdoutText, "o");
}

}  // namespace
}  // namespace tirn::cli_spawn
