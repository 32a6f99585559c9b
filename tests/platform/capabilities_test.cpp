/*
 * Tests the check that decides whether a window may run a plugin operation. A PermissionAuthority
 * is filled with capabilities, which grant operations to windows, and with scopes, which judge the
 * arguments of a call; check() then takes the caller's origin, the plugin, the operation and the
 * arguments and returns a status that carries the refusal text. The tables run against the real
 * grant of the main window, so a change to that grant has to be followed here.
 */
#include "platform/capabilities.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tirn::platform {
namespace {

// The result is dereferenced without a check, so the texts in the tables must be valid JSON.
json::Node args(const std::string& text) { return *json::parse(text); }

// A star takes zero or more characters, slashes and colons included, and the pattern has to cover
// the whole text: main does not match main2. In a*b*c against aXbYc the stars take X and Y; aXbY
// fails because no c is left for the end. The empty pattern matches the empty text but not x.
TEST(Capabilities, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main*", "main2", true},
      {"*", "", true},
      {"m?in", "main", true},
      {"http://*", "http://a/b", true},
      {"http://*", "https://a", false},
      {"*:*", "ws:x", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Capabilities, MainWindowGrants) {
  PermissionAuthority authority;
  authority.add(main_window_capability());
  // Registered apart from the grant: the capability allows open_url as such, the scope narrows the
  // addresses it may be given.
  authority.add_scope(open_url_scope());
  const CallOrigin main{"main", true};
  struct Case {
    CallOrigin origin;
    const char* plugin;
    const char* op;
    const char* args;
    bool allowed;
  } cases[] = {
      {main, "app", "version", "{}", true},
      {main, "window", "show", "{}", true},
      {main, "path", "resolve_directory", "{}", true},
      {main, "path", "join", "{}", true},
      {main, "event", "listen", "{}", true},
      {main, "event", "unlisten", "{}", true},
      {main, "vault", "remove_store_record", "{}", true},
      {main, "updater", "download_and_install", "{}", true},
      {main, "process", "restart", "{}", true},
      {main, "notification", "is_permission_granted", "{}", true},
      {main, "shell", "open", "{}", true},
      // Not granted: changing the window, running programs, destroying the vault.
      {main, "window", "hide", "{}", false},
      {main, "window", "close", "{}", false},
      {main, "window", "set_size", "{}", false},
      {main, "webview", "create_webview", "{}", false},
      {main, "shell", "execute", "{}", false},
      {main, "shell", "spawn", "{}", false},
      {main, "opener", "open_path", "{}", false},
      {main, "vault", "destroy", "{}", false},
      {main, "vault", "remove_secret", "{}", false},
      {main, "app", "app_hide", "{}", false},
      {main, "nonexistent", "version", "{}", false},
      // Granted operations refused elsewhere.
      {{"other", true}, "app", "version", "{}", false},
      {{"main", false}, "app", "version", "{}", false},
      {{"main", false}, "window", "show", "{}", false},
      // The opener's URL scope.
      {main, "opener", "open_url", R"({"url":"https://example.com/a"})", true},
      {main, "opener", "open_url", R"({"url":"http://example.com"})", true},
      {main, "opener", "open_url", R"({"url":"mailto:a@b.c"})", true},
      {main, "opener", "open_url", R"({"url":"tel:+123"})", true},
      {main, "opener", "open_url", R"({"url":"file:///etc/passwd"})", false},
      {main, "opener", "open_url", R"({"url":"javascript:void 0"})", false},
      {main, "opener", "open_url", R"({"url":"HTTPS://example.com"})", false},
      {main, "opener", "open_url", R"({"url":5})", false},
      {main, "opener", "open_url", "{}", false},
      {main, "opener", "reveal_item_in_dir", "{}", true},
  };
  for (const auto& c : cases) {
    auto st = authority.check(c.origin, c.plugin, c.op, args(c.args));
    EXPECT_EQ(st.ok(), c.allowed) << c.origin.window << (c.origin.local ? "" : " (remote) ") << " " << c.plugin << "."
                                  << c.op << " " << c.args;
  }
}

// The plugin router hands these texts to the page as the error of the call, and its tests expect
// the same wording. The ending for remote content tells apart a refusal where the window itself
// does hold the grant.
TEST(Capabilities, RefusalNamesTheOperationAndTheWindow) {
  PermissionAuthority authority;
  authority.add(main_window_capability());
  auto st = authority.check({"main", true}, "window", "hide", args("{}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(), "window.hide not allowed on window \"main\"");
  auto remote = authority.check({"main", false}, "app", "version", args("{}"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.message(), "app.version not allowed on window \"main\" for remote content");
}

// insert() reports false in second for a value already present, so a doubled grant is named in the
// failure. The number 132 has to change together with the grant, and the plugin router's test
// holds the same number.
TEST(Capabilities, TheGrantHoldsEachOperationOnce) {
  auto c = main_window_capability();
  std::set<std::string> seen;
  for (const auto& g : c.grants)
    EXPECT_TRUE(seen.insert(g.plugin + "." + g.operation).second) << g.plugin << "." << g.operation;
  EXPECT_EQ(seen.size(), 132u);
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.local_only);
}

}  // namespace
}  // namespace tirn::platform
