#pragma once

// The tool's home folder and the local state files kept there: the serve
// state the tool publishes, the onboarding pairing, the install marker check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json_reader.hpp"
#include "shell_handle.hpp"

namespace tirn::local_state {

struct ServeState {
  std::string token;
  std::string bindHost;
  std::uint16_t ostrelPort = 0;
  std::uint16_t dataPort = 0;
  std::optional<std::string> tirnBin;
  std::optional<std::string> installForm;
  std::optional<std::string> installRoot;
  std::optional<std::string> cliVersion;
  std::optional<std::string> minClientVersion;
  std::optional<std::string> profile;
};

struct OnboardPairing {
  std::string gatewayUrl;
  std::string sessionToken;
  std::string profile;
};

Result<std::filesystem::path> tirn_dir(const ShellHandle& handle);

Result<ServeState> parse_serve_state(std::string_view text);
// None when serve.json does not exist; the profile always comes from active_profile.
Result<std::optional<ServeState>> load_serve_state(const ShellHandle& handle);
json::Json to_json(const ServeState& state);

std::string default_profile();
Result<OnboardPairing> parse_pairing(std::string_view text);
json::Json to_json(const OnboardPairing& pairing);
std::string pairing_file_text(const std::string& gateway_url, const std::string& session_token,
                              const std::string& profile);
Status write_pairing_file(const std::filesystem::path& path, const std::string& gateway_url,
                          const std::string& session_token, const std::string& profile);
Status remove_pairing_file(const std::filesystem::path& path);

// Removes what saves killed half-way left behind: the temporary files of the
// settings, the pairing, the role record and the vault's files. Answers how
// many were removed.
std::size_t remove_stale_temp_files(const ShellHandle& handle);

// Nothing, or the reason why the tool path of the state cannot be trusted.
Status validate_cli_marker(const ServeState& state);

}  // namespace tirn::local_state
