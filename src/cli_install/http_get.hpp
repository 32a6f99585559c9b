#pragma once

// The installer's one HTTP download.

#include <chrono>
#include <cstddef>
#include <string>

#include "lib/core/result.hpp"

namespace tirn::cli_install {

struct DownloadLimits {
  std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
  std::size_t max_bytes = 0;                 // a larger body fails without being kept
  std::chrono::seconds stall{30};            // no byte for this long fails too
};

// GET with redirects (at most 10, http and https only) and the system's
// proxy settings. The error texts are the installer's fetch-failed messages.
Result<std::string> http_get_bytes(const std::string& url, const DownloadLimits& limits);

}  // namespace tirn::cli_install
