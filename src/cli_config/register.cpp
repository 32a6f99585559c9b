/*
 * Forwards this module's command registration to register_config_commands, adding nothing itself.
 */
#include "register.hpp"

#include "cli_config/cli_config.hpp"

namespace tirn::cli_config {

void register_commands(CommandRegistry& registry) { register_config_commands(registry); }

}  // namespace tirn::cli_config
