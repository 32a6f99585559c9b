#pragma once

#include "lib/core/command.hpp"

namespace tirn::commands {

// Settings and local-state commands.
void register_local_commands(CommandRegistry& registry);
// Agent gateway client commands.
void register_gateway_commands(CommandRegistry& registry);

}  // namespace tirn::commands
