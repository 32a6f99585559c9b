#pragma once

// The plugin operations that pages may call, checked on every plugin call
// before the plugin sees it. The application's own named commands are not
// subject to grants.

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::platform {

struct PluginOperation {
  std::string plugin;
  std::string operation;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // glob patterns of window labels
  bool local_only = true;            // only pages served from the embedded assets
  std::vector<PluginOperation> grants;
};

// Allowed and denied patterns for one argument of one operation; a value
// must match an allowed pattern and no denied one.
struct Scope {
  std::string plugin;
  std::string operation;
  std::string argument;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Where a plugin call comes from.
struct CallOrigin {
  std::string window;
  bool local = false;
};

class PermissionAuthority {
 public:
  void add(Capability capability) { capabilities_.push_back(std::move(capability)); }
  void add_scope(Scope scope) { scopes_.push_back(std::move(scope)); }

  // ok when some capability grants the operation to this origin and the
  // scoped arguments fit; otherwise the refusal text for the page.
  Status check(const CallOrigin& origin, std::string_view plugin, std::string_view operation,
               const json::Node& args) const;

  bool granted(const CallOrigin& origin, std::string_view plugin, std::string_view operation) const;
  const std::vector<Capability>& capabilities() const { return capabilities_; }

 private:
  std::vector<Capability> capabilities_;
  std::vector<Scope> scopes_;
};

// '*' matches any run of characters, '?' one; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The one capability of the application: window "main", local content.
Capability main_window_capability();
// The vault's password setting, read by the page from the backend: window
// "main", local content.
Capability vault_password_capability();
// The opener's URL scope: mailto, tel, http and https.
Scope open_url_scope();

}  // namespace tirn::platform
