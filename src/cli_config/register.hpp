/*
 * Declares the hook that enters this module's commands in a registry.
 */
#pragma once

#include "lib/core/command.hpp"

namespace tirn::cli_config {

void register_commands(CommandRegistry& registry);

}  // namespace tirn::cli_config
