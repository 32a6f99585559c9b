#pragma once

// The application handle given to commands, hooks and the bridge: folders,
// package version, events and the main window. The desktop window and the
// headless command runner each provide one; folder rules are shared here.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace tirn {

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;

  // HOME when set and non-empty, else the account database; "unknown path" otherwise.
  Result<std::filesystem::path> home_dir() const;
  // XDG_CONFIG_HOME (or ~/.config) joined with the application identifier; not created.
  Result<std::filesystem::path> config_dir() const;
  // XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
  Result<std::filesystem::path> data_dir() const;
  // The local data folder: the same place as the data folder on Linux.
  Result<std::filesystem::path> local_data_dir() const { return data_dir(); }

  static std::string identifier();
  static std::string package_version();

  // Thread-safe; the payload reaches every listener of the event.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Asks the event loop to show the window; an error text when that fails.
  virtual Status show_window(std::string_view label) = 0;
};

}  // namespace tirn
