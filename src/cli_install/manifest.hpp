#pragma once

// The installer's error and outcome records and the release manifest reader.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::cli_install {

enum class InstallErrorCode {
  PlatformUnsupported,  // no platform key for this build, or none in the signed manifest
  FetchFailed,          // a download failed, timed out, was refused or too large; text not UTF-8
  ManifestInvalid,      // the manifest is not an InstallManifest
  SignatureFailed,      // built-in key unreadable, signature malformed or not verifying
  ChecksumFailed,       // the artifact's digest differs from the manifest's
  WriteFailed,          // tool home, bin folder, staging file, mode or rename
};

struct InstallError {
  InstallErrorCode code;
  std::string message;
};
json::Json to_json(const InstallError& e);

struct InstallOutcome {
  std::string path;
  std::string version;
  std::uint32_t cleanedPartials = 0;
};
json::Json to_json(const InstallOutcome& o);

struct ManifestPlatform {
  std::string url;
  std::string sha256;
};

struct InstallManifest {
  std::string version;
  std::map<std::string, ManifestPlatform> platforms;  // ascending byte order
};

Result<InstallManifest, InstallError> parse_manifest(std::string_view text);
Result<ManifestPlatform> platform_entry(const InstallManifest& manifest, const std::string& key);

}  // namespace tirn::cli_install
