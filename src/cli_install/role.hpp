#pragma once

// The machine's deployment role: the recorded choice (install_role.json) and
// applying a role by running a fixed sequence of tool commands.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli_spawn/runner.hpp"
#include "lib/core/local_state.hpp"
#include "lib/core/command.hpp"

namespace tirn::cli_install {

enum class DeploymentRole { Controller, Desktop };
enum class RoleApplyMode { Ensure, Reinstall };

Result<DeploymentRole> read_role(const json::Node& node);
Result<RoleApplyMode> read_mode(const json::Node& node);
std::string role_word(DeploymentRole role);
std::string mode_word(RoleApplyMode mode);

struct InstallRoleRecord {
  DeploymentRole role = DeploymentRole::Desktop;
  std::string chosenAt;
};
// Other members ignored; a missing, repeated or mistyped member, or a role
// outside the two values, is refused. `with_pos` adds line and column.
Result<InstallRoleRecord> read_role_record(const json::Node& node, bool with_pos);
// The file form: pretty JSON, two-space indent, no final line break.
std::string role_file_text(const InstallRoleRecord& record);
Result<std::optional<InstallRoleRecord>> parse_role_file(std::string_view text, const std::string& path);
json::Json to_json(const InstallRoleRecord& record);

struct ServeStartOptions {
  bool lan = false;
  std::uint16_t port = 0;
};
ServeStartOptions serve_options_of(const local_state::ServeState& state);

using Argv = std::vector<std::string>;
std::vector<Argv> role_argvs(DeploymentRole role, RoleApplyMode mode, const std::optional<ServeStartOptions>& options);

struct RoleStep {
  Argv argv;
  cli_spawn::CliSpawnOutcome outcome;
};
struct RoleApplyOutcome {
  DeploymentRole role;
  RoleApplyMode mode;
  std::vector<RoleStep> steps;
};
json::Json to_json(const RoleApplyOutcome& outcome);

// The serve options (none without serve.json), or the held failure text.
using ServeResult = std::variant<std::optional<ServeStartOptions>, std::string>;
using ToolLocator = std::function<Result<std::string>()>;
using ApplyCallback = std::function<void(Result<RoleApplyOutcome>)>;

// Runs the steps one after another on the blocking pool, each with 600 s;
// a step's exit status never stops the next one.
void apply_role(DeploymentRole role, RoleApplyMode mode, ServeResult serve, const ToolLocator& locate,
                ApplyCallback done, std::chrono::milliseconds step_timeout = std::chrono::seconds(600));

// The tool pointer of the serve state, else the installed <home>/bin/tirn.
Result<std::string> resolve_tirn_bin_for_install(const ShellHandle& handle);

void save_install_role(const CallPtr& call);
void load_install_role(const CallPtr& call);
void spawn_tirn_apply_role(const CallPtr& call);

}  // namespace tirn::cli_install
