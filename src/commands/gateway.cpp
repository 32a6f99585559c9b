#include "register.hpp"

namespace tirn::commands {

// The gateway client's commands join here.
void register_gateway_commands(CommandRegistry&) {}

}  // namespace tirn::commands
