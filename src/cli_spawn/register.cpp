/*
 * Binds the two upgrade command names to their handlers without naming a dispatch kind.
 */
#include "register.hpp"

#include "cli_spawn/upgrade.hpp"

namespace tirn::cli_spawn {

void register_commands(CommandRegistry& registry) {
  registry.add("spawn_tirn_upgrade_check", spawn_tirn_upgrade_check);
  registry.add("spawn_tirn_upgrade_all", spawn_tirn_upgrade_all);
}

}  // namespace tirn::cli_spawn
