#pragma once

// The tool-backed configuration commands: each reads its arguments, builds
// its argument list and runs the tool once through `run_config_command`,
// replying with the raw outcome.

#include <chrono>
#include <string>

#include "cli_config/cli_config_args.hpp"
#include "cli_spawn/locator.hpp"
#include "cli_spawn/runner.hpp"
#include "lib/core/command.hpp"

namespace tirn::cli_config {

// Locates the tool afresh and runs it on the blocking pool; `done` gets the
// outcome or the locator's, runner's or pool's error text.
void run_config_command(const ShellHandle& handle, Argv args, std::chrono::milliseconds timeout,
                        cli_spawn::OutcomeCallback done);

// The same for a stoppable run: a stop flag is registered under
// `operation_id` before the tool is located and removed before `done`.
void run_config_command_cancellable(const ShellHandle& handle, Argv args, std::chrono::milliseconds timeout,
                                    const std::string& operation_id, cli_spawn::OutcomeCallback done);

TirnCliForm cli_form_of(const cli_spawn::FormState& state);

// Answered inline on the main thread: true when a run was registered.
bool spawn_tirn_mail_profile_adaptation_cancel(const std::string& operation_id);

void register_config_commands(CommandRegistry& registry);

}  // namespace tirn::cli_config
