#pragma once

// Installing the tool from a signed release: the manifest and its minisign
// signature from the release address, the artifact for this platform, its
// SHA-256 checked against the verified manifest, then a staging file in the
// bin folder, mode 0755 and one rename over bin/tirn.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli_install/http_get.hpp"
#include "cli_install/manifest.hpp"
#include "lib/core/command.hpp"

namespace tirn::cli_install {

// Build-time constants: the platform key (or the refusal text for this
// target), the manifest's public key and the default release address.
Result<std::string> platform_key();
std::string manifest_public_key();
std::string base_url_from_env();

Status verify_manifest_signature(const std::string& public_key, std::string_view manifest, std::string_view signature);
std::string sha256_hex(std::string_view bytes);
bool sha256_matches(const std::string& expected, const std::string& actual);
std::vector<std::string> cleanup_stale_partials(const std::filesystem::path& bin);
Result<std::filesystem::path> stage_and_commit(const std::filesystem::path& bin, std::string_view bytes);

// Hands over the artifact of the verified manifest's entry; consulted at most
// once, and only after the signature has been verified.
using ArtifactProvider = std::function<Result<std::string, InstallError>(const ManifestPlatform& verified)>;

Result<InstallOutcome, InstallError> install_from_parts(const std::string& public_key, const std::string& manifest,
                                                 const std::string& signature, const std::string& platform,
                                                 const std::filesystem::path& bin, const ArtifactProvider& artifact);

struct InstallLimits {
  DownloadLimits manifest{std::chrono::seconds(30), 256 * 1024, std::chrono::seconds(30)};
  DownloadLimits signature{std::chrono::seconds(30), 256 * 1024, std::chrono::seconds(30)};
  DownloadLimits artifact{std::chrono::seconds(600), std::size_t(512) << 20, std::chrono::seconds(60)};
};

struct InstallParams {
  std::string platform_key;
  std::string public_key;
  std::string base_url;
  std::filesystem::path tool_home;
  InstallLimits limits;
};

// The whole flow after the platform check, one install at a time per process.
Result<InstallOutcome, InstallError> install_cli(const InstallParams& params);

void spawn_tirn_install_cli(const CallPtr& call);

}  // namespace tirn::cli_install
