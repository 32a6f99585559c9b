/*
 * Declares the entry point that takes the caller's command registry by mutable reference.
 */
#pragma once

#include "lib/core/command.hpp"

namespace tirn::data_service {

void register_commands(CommandRegistry& registry);

}  // namespace tirn::data_service
