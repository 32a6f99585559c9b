#pragma once

// Upgrade check and upgrade-all: both hand the whole task to the tool.

#include <optional>
#include <string>
#include <vector>

#include "lib/core/command.hpp"

namespace tirn::cli_spawn {

// Trimmed of Unicode white space; blank becomes none. The form is not checked.
std::optional<std::string> normalized_remote_floor(const std::optional<std::string>& value);

std::vector<std::string> upgrade_check_args(const std::string& desktop_version,
                                            const std::optional<std::string>& remote_floor);
std::vector<std::string> upgrade_all_args();

void spawn_tirn_upgrade_check(const CallPtr& call);
void spawn_tirn_upgrade_all(const CallPtr& call);

}  // namespace tirn::cli_spawn
