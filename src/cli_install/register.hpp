/*
 * Declares the hook that adds the installer commands to a registry.
 */
#pragma once

#include "lib/core/command.hpp"

namespace tirn::cli_install {

void register_commands(CommandRegistry& registry);

}  // namespace tirn::cli_install
