/*
 * Binds the installer's command names to their handlers. The install command is dispatched as
 * Network; the role commands use the registry's default dispatch.
 */
#include "register.hpp"

#include "cli_install/install.hpp"
#include "cli_install/role.hpp"

namespace tirn::cli_install {

void register_commands(CommandRegistry& registry) {
  registry.add("spawn_tirn_install_cli", spawn_tirn_install_cli, Dispatch::Network);  // downloads the tool
  registry.add("save_install_role", save_install_role);
  registry.add("load_install_role", load_install_role);
  registry.add("spawn_tirn_apply_role", spawn_tirn_apply_role);
}

}  // namespace tirn::cli_install
