/*
 * Builds the argument lists of the two upgrade commands and runs the tool with them on the
 * blocking pool. Both handlers go through run_and_reply, which locates the tool first and, if that
 * fails, replies with the locator's text without starting anything. Otherwise the reply comes from
 * the callback once the run is over.
 */
#include "upgrade.hpp"

#include "cli_spawn/locator.hpp"
#include "cli_spawn/runner.hpp"
#include "lib/core/text.hpp"

namespace tirn::cli_spawn {

namespace {

using namespace std::chrono_literals;

void run_and_reply(const CallPtr& call, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  auto bin = resolve_tirn_bin(call->handle());
  if (!bin) return call->err_text(bin.message());
  // `call` is captured by value because this function returns before the run ends. The null stop
  // flag leaves only the time-out to cut a run short from here.
  run_on_blocking_pool(std::move(*bin), std::move(args), timeout, nullptr, [call](Result<CliSpawnOutcome> r) {
    if (!r) return call->err_text(r.message());
    // A non-zero exit or a time-out also replies ok; the page must read `exitCode` and `timedOut`.
    call->ok(to_json(*r));
  });
}

}  // namespace

std::optional<std::string> normalized_remote_floor(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> upgrade_check_args(const std::string& desktop_version,
                                            const std::optional<std::string>& remote_floor) {
  std::vector<std::string> args{"upgrade", "--check", "--json", "--desktop-version", desktop_version};
  if (remote_floor) {
    args.emplace_back("--min-client-version");
    args.push_back(*remote_floor);
  }
  return args;
}

std::vector<std::string> upgrade_all_args() { return {"upgrade", "--all"}; }

void spawn_tirn_upgrade_check(const CallPtr& call) {
  auto remote = call->args().opt_text("remoteMinClientVersion");
  run_and_reply(call, upgrade_check_args(ShellHandle::package_version(), normalized_remote_floor(remote)), 90s);
}

void spawn_tirn_upgrade_all(const CallPtr& call) { run_and_reply(call, upgrade_all_args(), 1800s); }

}  // namespace tirn::cli_spawn
