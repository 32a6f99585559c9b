#include "register.hpp"

namespace tirn::cli_install {

// This module's commands join here as they are built.
void register_commands(CommandRegistry&) {}

}  // namespace tirn::cli_install
