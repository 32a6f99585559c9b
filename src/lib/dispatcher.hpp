#pragma once

// The table of the page's named commands, built from the modules'
// registrations, and the dispatcher that starts them: task commands on the
// runtime, inline ones at once.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/command.hpp"

namespace tirn {

struct CommandInfo {
  std::string_view name;
  bool is_inline;
};

// Every registered command, in name order.
std::span<const CommandInfo> command_table();

// Builds the argument reader from the page's argument text; a text that is
// not JSON is treated like a bytes payload.
Args parse_args(const std::string& command, std::string_view json_text);

// False when `name` is not in the table; the caller then rejects the call
// with not_found_text(name). Otherwise `sink` receives exactly one reply.
bool dispatch_command(const std::shared_ptr<ShellHandle>& handle, const std::string& name, Args args, Call::Sink sink);

std::string not_found_text(std::string_view name);

}  // namespace tirn
