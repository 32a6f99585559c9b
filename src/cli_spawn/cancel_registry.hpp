#pragma once

// CANCEL_REGISTRY: operation id -> stop flag of the generation running under
// it. Entries live from before the tool is located until the run's result is
// known; a stop request sets the flag and leaves the entry in place.

#include <string>

#include "runner.hpp"

namespace tirn::cli_spawn {

// A new flag (false) under `id`, replacing any entry already there.
StopFlag register_cancel_token(const std::string& id);
// Removes whatever entry stands under `id`.
void unregister_cancel_token(const std::string& id);
// Sets the flag under `id`; false when nothing is registered there.
bool request_cancel(const std::string& id);

}  // namespace tirn::cli_spawn
