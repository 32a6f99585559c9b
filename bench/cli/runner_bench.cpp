// Benchmarks of the tool runner, one JSON line per figure:
// - the overhead of a configuration command over spawning and waiting for
//   the same trivial program directly (median of 500 interleaved runs);
// - the time from a stop request to the reply of a running generation.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_spawn/runner.hpp"
#include "../bench_support.hpp"
#include "lib/dispatcher.hpp"

// Times one tool run three ways in turn (spawned directly, through a dispatched command, through
// the runner alone), then how long hung generations take to answer once cancelled. A temporary
// TIRN_HOME, whose serve.json names the tool, is set up before the first dispatch. The main thread
// waits out each timed run before it starts the next.
extern char** environ;

namespace {

using tirn::bench::Clock;
using namespace std::chrono_literals;

using tirn::bench::median;
using tirn::bench::ms;
using tirn::bench::QuietHandle;

// The clock covers the spawn and the wait for the child's end. A failed spawn ends the benchmark,
// since there would be no child to wait for.
double direct_run(const std::string& path) {
  auto t0 = Clock::now();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status;
  waitpid(pid, &status, 0);
  return ms(Clock::now() - t0);
}

std::string dispatch_wait(const std::shared_ptr<QuietHandle>& handle, const std::string& name,
                          const std::string& args) {
  // Shared between the callback and this function, so the promise lives until both are done with
  // it.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  tirn::dispatch_command(handle, name, tirn::parse_args(name, args),
                         [promise](bool, std::string text) { promise->set_value(std::move(text)); });
  return future.get();
}

// `extra` goes in unescaped before the closing brace, so it must be empty or start with a comma.
void line(const char* name, double value, double goal, int runs, const std::string& extra) {
  std::printf("{\"bench\":\"%s\",\"median_ms\":%.3f,\"goal_ms\":%.1f,\"runs\":%d%s}\n", name, value, goal, runs,
              extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cli_runner_bench TRIVIAL_TOOL [RUNS]\n");
    return 2;
  }
  const std::string tool = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 500;

  char tmpl[] = "/tmp/tirn-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("TIRN_HOME", home.c_str(), 1);
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a command can read it.
  std::ofstream(home + "/serve.json")
      << R"({"token":"t","bindHost":"127.0.0.1","ostrelPort":1,"dataPort":2,"tirnBin":")" << tool << "\"}";
  auto handle = std::make_shared<QuietHandle>();

  // Warm-up: runtime threads, page cache.
  for (int i = 0; i < 20; ++i) {
    direct_run(tool);
    dispatch_wait(handle, "spawn_tirn_llm_sync", "{}");
  }

  std::vector<double> direct, command, runner;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(direct_run(tool));
    auto t0 = Clock::now();
    dispatch_wait(handle, "spawn_tirn_llm_sync", "{}");
    command.push_back(ms(Clock::now() - t0));
    // The runner without the dispatcher in front, to set beside the other two.
    t0 = Clock::now();
    (void)tirn::cli_spawn::run_tirn_cli_with_cancel(tool, {"llm", "sync"}, 90s, nullptr);
    runner.push_back(ms(Clock::now() - t0));
  }
  char extra[256];
  std::snprintf(extra, sizeof extra, ",\"command_median_ms\":%.3f,\"runner_median_ms\":%.3f,\"direct_median_ms\":%.3f",
                median(command), median(runner), median(direct));
  // A difference of two medians, not a median of per-run differences: 4.0 ms against 1.5 ms gives
  // 2.5.
  line("cli_command_overhead", median(command) - median(direct), 3, runs, extra);

  // Stop to reply: a generation of a tool that never exits, stopped shortly
  // after it started.
  const int stops = std::min(runs, 200);
  std::vector<double> stop;
  for (int i = 0; i < stops; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    std::string name = "spawn_tirn_mail_profile_adaptation_generate";
    tirn::dispatch_command(handle, name,
                           tirn::parse_args(name, R"({"operationId":")" + id + R"(","all":false,"fields":["hang"]})"),
                           [promise](bool, std::string) { promise->set_value(); });
    // Gives the generation time to start, so that the cancel has something running to stop.
    std::this_thread::sleep_for(20ms);
    auto t0 = Clock::now();
    std::string cancel = "spawn_tirn_mail_profile_adaptation_cancel";
    dispatch_wait(handle, cancel, R"({"operationId":")" + id + "\"}");
    // The clock runs until the generation itself has replied, not just the cancel: replies at 2 ms
    // and 5 ms count as 5.
    future.wait();
    stop.push_back(ms(Clock::now() - t0));
  }
  line("cli_stop_to_reply", median(stop), 20, stops,
       ",\"max_ms\":" + std::to_string(*std::max_element(stop.begin(), stop.end())));

  std::filesystem::remove_all(home);
  return 0;
}
