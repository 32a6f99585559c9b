#pragma once

// The self-updater's logic: its settings, semantic versions, the release
// manifest, signature checks and the replacement of the executable. The
// "updater" plugin runs these steps for the page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/command.hpp"
#include "lib/core/result.hpp"

namespace tirn::platform::plugins::update_core {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
// This build's entry in a manifest's `platforms`.
inline constexpr std::string_view kTarget = "linux-x86_64";

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // the minisign public key file, base64-encoded whole
  bool require_signed_version = true;
  std::string ca_file;       // extra trust for tests; empty: the system's
  stdfs::path install_path;  // empty: the running executable
};

// The plugin's configuration section; unknown keys are ignored.
Result<Settings> settings_from(const Json& config);
// Refuses any endpoint that is not https, with the updater's own text.
Status check_endpoints(const Settings& settings);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};
// "1.2.3", "1.2.3-rc.1", "1.2.3+build"; a leading "v" is accepted.
std::optional<Version> parse_version(std::string_view text);
// Semantic version precedence: <0, 0 or >0.
int compare(const Version& a, const Version& b);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the minisign signature file, possibly base64-encoded
  Json raw;
};

// A manifest with `platforms` (this target's entry is used) or with `url`
// and `signature` at the top.
Result<Release> parse_manifest(std::string_view text, std::string_view target = kTarget);
// True when the release is newer than `current`.
Result<bool> is_newer(const Release& release, std::string_view current);

// The version a signature's trusted comment states: a field "version:X"
// among fields separated by tabs or spaces.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Checks the downloaded bytes against the release's signature and the
// configured key, and (when required) that the signature names the release's
// version. Nothing is installed unless this passes.
Status verify(std::string_view bytes, const Release& release, const Settings& settings);

// Replaces `target` with `bytes`: a staging file beside it, mode 0755,
// sync, rename. The old file stays whole when anything fails.
Status install_executable(const stdfs::path& target, std::string_view bytes);

// HTTPS only (redirects too), with the system's trust store or `ca_file`.
struct Fetch {
  std::string ca_file;
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_bytes = 1u << 20;
};
struct FetchResult {
  int status = 0;
  std::string body;
};
// `on_start` gets the announced length (if any) when the body begins;
// `on_chunk` each piece as it comes. A status other than 2xx fails.
Result<FetchResult> fetch(const std::string& url, const Fetch& how,
                          const std::function<void(std::optional<std::uint64_t>)>& on_start = {},
                          const std::function<void(std::string_view)>& on_chunk = {});

}  // namespace tirn::platform::plugins::update_core
