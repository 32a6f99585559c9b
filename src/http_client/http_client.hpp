#pragma once

// The shared HTTP clients of the process are built here.

namespace tirn::http_client {}  // namespace tirn::http_client
