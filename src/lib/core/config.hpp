#pragma once

// The desktop settings record, stored as config.json in the application's
// configuration folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "json_reader.hpp"
#include "shell_handle.hpp"

namespace tirn::config {

struct TirnConfig {
  std::string gatewayUrl;
  std::string deviceName;
  std::string displayName;
  bool hasAuthToken = false;
  std::optional<std::string> lastConnectedAt;
  std::optional<std::string> theme;
  std::string dataServiceUrl;
  std::optional<std::string> profile;

  bool operator==(const TirnConfig&) const = default;
};

std::string default_data_service_url();
TirnConfig defaults();

// `with_pos`: messages end with the line and column (reading a file).
Result<TirnConfig> from_node(const json::Node& node, bool with_pos);
json::Json to_json(const TirnConfig& config);
std::string to_file_text(const TirnConfig& config);

Result<std::filesystem::path> config_path(const ShellHandle& handle);
Result<TirnConfig> load(const ShellHandle& handle);

// The record and its compact JSON text, as the settings command replies.
struct Loaded {
  TirnConfig config;
  std::string json;
};
// Like load(), but the file is read again only when its identity, size,
// modification or change time differ from the last read, or when that read
// was too close to the file's last change to trust its times.
Result<std::shared_ptr<const Loaded>> load_shared(const ShellHandle& handle);
// Saves are serialised within the process; each goes through its own
// temporary file, a full sync and a rename.
Status save(const ShellHandle& handle, const TirnConfig& config);

}  // namespace tirn::config
