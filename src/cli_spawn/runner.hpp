#pragma once

// One run of the local tool as a child process: a time-out, an optional stop
// flag, both output streams captured whole. The runner never judges what the
// tool printed or how it exited; the outcome says so and the page decides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::cli_spawn {

struct CliSpawnOutcome {
  std::optional<std::int32_t> exitCode;  // none: ended by a signal, stopped or timed out
  std::string stdoutText;
  std::string stderrText;
  bool timedOut = false;
};

// {"exitCode","stdout","stderr","timedOut"}, all four always present.
json::Json to_json(const CliSpawnOutcome& outcome);

// Starts false and is only ever set to true; shared between the cancel
// registry and the run that watches it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// How much one output stream may hold. A tool that prints more is stopped
// and the run fails: held whole, a flood would take the machine's memory.
inline constexpr std::size_t kStreamLimit = std::size_t{16} << 20;

// Blocking: call it only on the blocking pool. The error texts are the
// start failure ("进程拉起失败（{path}）: {e}"), the status-query failure and
// the output-too-large failure.
Result<CliSpawnOutcome> run_tirn_cli_with_cancel(const std::string& path, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout, const StopFlag& stop,
                                                 std::size_t stream_limit = kStreamLimit);

using OutcomeCallback = std::function<void(Result<CliSpawnOutcome>)>;

// The join-failure prefixes: most callers use the ASCII colon, the role apply
// the full-width one.
inline constexpr std::string_view kJoinFailure = "spawn 任务 join 失败: ";
inline constexpr std::string_view kJoinFailureFullWidth = "spawn 任务 join 失败：";

// Runs the tool on the runtime's blocking pool and hands the result to `done`
// on that thread. A pool that cannot start a thread, or a fault inside the
// run, reaches `done` as `join_prefix` followed by its description.
void run_on_blocking_pool(std::string path, std::vector<std::string> args, std::chrono::milliseconds timeout,
                          StopFlag stop, OutcomeCallback done, std::string_view join_prefix = kJoinFailure);

}  // namespace tirn::cli_spawn
