#pragma once

// The revision-signal bridge: one background task that holds the data
// service's revision stream open, turns each "revision" frame into the page
// event `revision-signal`, reports its connection state as
// `revision-signal-state` and reconnects with a growing delay.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http_client/http_client.hpp"
#include "lib/core/shell_handle.hpp"

namespace tirn::revision_stream {

inline constexpr std::array<std::int64_t, 4> RECONNECT_BACKOFF_MS{1000, 5000, 30000, 120000};
inline constexpr std::chrono::milliseconds HEARTBEAT_TIMEOUT{30000};
// The wait for the stream's response head is bounded too: a service that
// accepts the connection and never answers would hold the bridge for ever.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{30000};

// Divides every delay and time-out above by a whole number (1 to 1000), so
// that reconnection can be tested in seconds. Only tests set it, from inside
// their own process: nothing a user runs or sets can shorten the waits.
void set_time_divisor_for_tests(std::int64_t divisor);
std::int64_t time_divisor();

struct ConnectAction {
  enum class Kind { Connected, Fatal, Retry };
  Kind kind;
  std::string message;              // Fatal
  std::chrono::milliseconds delay;  // Retry
};

class BridgeStateMachine {
 public:
  explicit BridgeStateMachine(std::int64_t divisor = 1) : divisor_(divisor) {}
  ConnectAction on_connect_attempt_result(bool response_arrived, int status);
  // The delay before the next attempt; counts one more failure.
  std::chrono::milliseconds next_delay();
  std::uint64_t failures() const { return failures_; }

 private:
  std::uint64_t failures_ = 0;
  std::int64_t divisor_;
};

http_client::Request build_stream_request(const std::string& base_url, const std::optional<std::string>& token);

// Starts a new bridge task and stops the previous one. When this returns,
// the previous task emits nothing more.
Status restart(std::shared_ptr<ShellHandle> handle, std::optional<std::string> token);

}  // namespace tirn::revision_stream
