#pragma once

// Which addresses the shell and the opener hand to the system's default
// handler: mail, telephone and web addresses, nothing else. The capability
// check applies the same scope to the page's `open_url`; the plugins check
// again, so no other path can launch a handler for another scheme.

#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace tirn::platform::plugins {

// ok, or the refusal text.
Status external_url_allowed(std::string_view url);

}  // namespace tirn::platform::plugins
