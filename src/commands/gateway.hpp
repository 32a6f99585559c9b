#pragma once

// The agent gateway client: the authenticated reads (sessions, messages,
// search, scheduled jobs), the probe, the password login and the WebSocket
// ticket. Replies and error texts are the page's contract.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/json_reader.hpp"

namespace tirn::commands {

// Per-request bounds; the login and the ticket would otherwise wait for ever
// on a gateway that accepts the connection and never answers.
inline constexpr std::chrono::milliseconds kGatewayReadTimeout{15000};
inline constexpr std::chrono::milliseconds kGatewayProbeTimeout{10000};
inline constexpr std::chrono::milliseconds kGatewayLoginTimeout{15000};
inline constexpr std::chrono::milliseconds kGatewayTicketTimeout{10000};

struct ProbeResult {
  bool reachable = false;
  bool authRequired = false;
  std::string status;
};

// "gated": Authorization with the bearer form; anything else: the
// session-token header with the token unchanged.
std::pair<std::string, std::string> ostrel_api_auth_header(const std::string& mode, const std::string& token);

std::string sessions_list_path(const std::optional<std::string>& profile);
std::string sessions_search_path(const std::string& q, const std::optional<std::string>& profile);
// Fails for an id that URL normalisation would fold into its parent.
Result<std::string> session_messages_path(const std::string& session_id, const std::optional<std::string>& profile,
                                          std::optional<std::uint32_t> limit, std::uint32_t offset);

// The body text of one authenticated GET, or the error text.
Result<std::string> ostrel_api_get(const std::string& gateway_url, const std::string& token, const std::string& mode,
                                   const std::string& path);

ProbeResult probe_gateway(const std::string& gateway_url);
Result<std::string> login_password(const std::string& gateway_url, const std::string& username,
                                   const std::string& password);
Result<std::string> mint_ws_ticket(const std::string& gateway_url, const std::string& access_token);

std::optional<std::string> pick_password_provider(const json::Node& providers);
std::string login_error_for_status(int status);
std::optional<std::string> extract_access_token(const std::vector<std::string>& set_cookies);

}  // namespace tirn::commands
