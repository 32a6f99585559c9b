#include "register.hpp"

namespace tirn::revision_stream {

// This module's commands join here as they are built.
void register_commands(CommandRegistry&) {}

}  // namespace tirn::revision_stream
