/*
 * Declares the hook that adds the revision stream's restart command to a registry.
 */
#pragma once

#include "lib/core/command.hpp"

namespace tirn::revision_stream {

void register_commands(CommandRegistry& registry);

}  // namespace tirn::revision_stream
