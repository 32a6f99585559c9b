#include "register.hpp"

namespace tirn::data_service {

// This module's commands join here as they are built.
void register_commands(CommandRegistry&) {}

}  // namespace tirn::data_service
