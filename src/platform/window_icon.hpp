#pragma once

// The window's default icon: icons/32x32.png, embedded by the build.

#include <string_view>

namespace tirn::platform {

std::string_view window_icon_png();

}  // namespace tirn::platform
