#pragma once

// The compiled application configuration, built once before the
// application: identity, the main window, the content-security policy, the
// embedded page, the granted capabilities and the plugins' settings.
// Nothing of it changes at run time and nothing is read from disk.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/command.hpp"
#include "platform/assets.hpp"
#include "platform/capabilities.hpp"

namespace tirn::platform {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  std::string url;  // path of the embedded page, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool resizable = true;
  Rgba background{255, 255, 255, 255};
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
};

struct ApplicationContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string_view window_icon_png;  // every window's default icon, 32 × 32
  std::string content_security_policy;
  EmbeddedAssets assets;
  PermissionAuthority authority;
  Json plugins = Json::object();  // per-plugin settings, by plugin name
};

// The scheme and host of the application's own origin.
inline constexpr const char* kScheme = "tirn";
inline constexpr const char* kHost = "localhost";
std::string origin();  // "tirn://localhost"

namespace run {
// Builds the whole context from the embedded page; runs off the main thread
// and needs no event loop.
ApplicationContext inner(EmbeddedAssets assets);
}  // namespace run

}  // namespace tirn::platform
