#pragma once

// What the "process" plugin does to the running application, and the
// pieces of it that can be tested: the executable's path and command line.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace tirn::platform::plugins::process_control {

// The running executable's path. After an update has replaced the file,
// the kernel reports the running image as "<path> (deleted)"; the path
// without that suffix is where the new executable now is.
Result<std::filesystem::path> current_executable();
std::filesystem::path without_deleted_suffix(std::string link);

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> split_command_line(std::string_view raw);

// Replaces this process with the executable at its path, run with the same
// arguments and environment; returns only on failure. Descriptors other
// than the standard three are closed in the new image.
Status reexec();

// One line for standard error from the page's log call: the level's name,
// an optional location, the message, with line breaks and other control
// characters escaped so one call never spans lines.
std::string log_line(int level, std::string_view message, std::string_view location);

}  // namespace tirn::platform::plugins::process_control
