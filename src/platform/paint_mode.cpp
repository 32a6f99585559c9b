/*
 * Picks CPU painting when a folder lists no render node.
 */
#include "platform/paint_mode.hpp"

#include <string>
#include <system_error>

namespace tirn::platform {

bool wants_cpu_painting(const char* user_value, const std::filesystem::path& dri_dir) {
  if (user_value != nullptr) return false;
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop and gives true.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace tirn::platform
