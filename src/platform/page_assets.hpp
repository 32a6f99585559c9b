#pragma once

// The table generated at build time from the page build's output.

#include "platform/assets.hpp"

namespace tirn::platform {

EmbeddedAssets page_assets();

}  // namespace tirn::platform
