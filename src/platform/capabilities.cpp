/*
 * Decides whether a page's plugin call may go ahead, and holds the application's own grants.
 * `check` first asks `granted` for a capability that fits the origin, plugin and operation, then
 * tests the arguments against each scope set for that operation. What no capability grants is
 * refused, so an authority without capabilities refuses every call. The functions at the end build
 * the capabilities and the scope that the application context adds.
 */
#include "capabilities.hpp"

#include <initializer_list>

namespace tirn::platform {

namespace {

// Appends to what is there, so several calls for one plugin add up, as for "window" and "vault"
// below.
void grant(Capability& c, const char* plugin, std::initializer_list<const char*> operations) {
  for (const char* op : operations) c.grants.push_back({plugin, op});
}

}  // namespace

// Walks both strings once, remembering only the latest star and the text position it was tried
// from. On a mismatch the star takes one more character and matching resumes after it. For "a*bc"
// on "abbc", the first "b" fits but the next "b" is not "c"; the star then takes the first "b",
// and "bc" fits the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may be left over: "ab*" fits "ab", "ab?" does not.
  return p == pattern.size();
}

// One capability must fit in full: a match of the window in one and of the operation in another
// does not add up. Window labels go through `glob_match`, while plugin and operation names must be
// equal.
bool PermissionAuthority::granted(const CallOrigin& origin, std::string_view plugin, std::string_view operation) const {
  for (const auto& c : capabilities_) {
    if (c.local_only && !origin.local) continue;
    bool window = false;
    for (const auto& w : c.windows) window = window || glob_match(w, origin.window);
    if (!window) continue;
    for (const auto& g : c.grants)
      if (g.plugin == plugin && g.operation == operation) return true;
  }
  return false;
}

Status PermissionAuthority::check(const CallOrigin& origin, std::string_view plugin, std::string_view operation,
                                  const json::Node& args) const {
  std::string name = std::string(plugin) + "." + std::string(operation);
  if (!granted(origin, plugin, operation))
    return Error{name + " not allowed on window \"" + origin.window + "\"" +
                 (origin.local ? "" : " for remote content")};
  // Scopes narrow a grant and never replace one. Several scopes on the same operation must all
  // pass, and an operation without a scope needs the grant alone.
  for (const auto& s : scopes_) {
    if (s.plugin != plugin || s.operation != operation) continue;
    const json::Node* value = args.kind == json::Node::Kind::Object ? args.find(s.argument) : nullptr;
    // A missing or non-text argument is refused, so a page cannot get past a scope by leaving the
    // argument out.
    if (!value || value->kind != json::Node::Kind::String)
      return Error{name + " needs a text `" + s.argument + "` inside its scope"};
    // Starts out refused, so an empty allow list admits nothing. The deny patterns run second and
    // can only take permission away, which makes a denial win over any allowed pattern.
    bool allowed = false;
    for (const auto& a : s.allow) allowed = allowed || glob_match(a, value->str);
    for (const auto& d : s.deny) allowed = allowed && !glob_match(d, value->str);
    if (!allowed) return Error{name + ": `" + value->str + "` is outside the allowed scope"};
  }
  return ok_status();
}

// A grant only lets a call through to its plugin, which must still know the operation.
// WindowPlugin, for one, answers just four of the window names below and returns false for the
// others. A new operation therefore needs its name both here and in the plugin.
Capability main_window_capability() {
  Capability c;
  c.identifier = "main-window";
  c.windows = {"main"};
  c.local_only = true;
  grant(c, "app",
        {"version", "name", "identifier", "bundle_type", "framework_version", "register_listener", "remove_listener",
         "supports_multiple_windows"});
  grant(c, "event", {"listen", "unlisten", "emit", "emit_to"});
  grant(c, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
  grant(c, "menu",
        {"new",
         "append",
         "prepend",
         "insert",
         "remove",
         "remove_at",
         "items",
         "get",
         "popup",
         "create_default",
         "set_as_app_menu",
         "set_as_window_menu",
         "text",
         "set_text",
         "is_enabled",
         "set_enabled",
         "set_accelerator",
         "set_as_windows_menu_for_nsapp",
         "set_as_help_menu_for_nsapp",
         "is_checked",
         "set_checked",
         "set_icon"});
  grant(c, "path",
        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"});
  grant(c, "resources", {"close"});
  grant(c, "tray",
        {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
         "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"});
  grant(c, "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  grant(c, "window", {"get_all_windows",    "scale_factor",
                      "inner_position",     "outer_position",
                      "inner_size",         "outer_size",
                      "is_fullscreen",      "is_minimized",
                      "is_maximized",       "is_focused",
                      "is_decorated",       "is_resizable",
                      "is_maximizable",     "is_minimizable",
                      "is_closable",        "is_visible",
                      "is_enabled",         "title",
                      "current_monitor",    "primary_monitor",
                      "monitor_from_point", "available_monitors",
                      "cursor_position",    "theme",
                      "is_always_on_top",   "activity_name",
                      "scene_identifier",   "internal_toggle_maximize"});
  // The main window is configured hidden, so its page needs this grant to show it.
  grant(c, "window", {"show"});
  grant(c, "dialog", {"message", "open", "save"});
  grant(c, "log", {"log"});
  grant(c, "notification",
        {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
         "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show",
         "batch", "list_channels", "delete_channel", "create_channel", "permission_state"});
  // `open_url` is further held to `open_url_scope` once that is added to the authority; the grant
  // alone does not look at the address.
  grant(c, "opener", {"open_url", "reveal_item_in_dir"});
  grant(c, "process", {"exit", "restart"});
  grant(c, "shell", {"open"});
  grant(c, "vault",
        {"initialize", "create_client", "load_client", "get_store_record", "save_store_record", "save_secret",
         "execute_procedure", "save"});
  grant(c, "vault", {"remove_store_record"});
  grant(c, "updater", {"check", "download", "install", "download_and_install"});
  return c;
}

// `main_window_capability` does not list the "password" operation, so the page can call it only
// when this capability is added too.
Capability vault_password_capability() {
  Capability c;
  c.identifier = "vault-password";
  c.windows = {"main"};
  c.local_only = true;
  grant(c, "vault", {"password"});
  return c;
}

Scope open_url_scope() { return {"opener", "open_url", "url", {"mailto:*", "tel:*", "http://*", "https://*"}, {}}; }

}  // namespace tirn::platform
