/*
 * Tests the path of a plugin call from the page: route_plugin_call() asks the permission authority
 * first, then looks for the plugin and its operation, and answers with a value or an error text.
 * One test fixes that order with a probe plugin, one drives the event and window plugins against
 * fake windows, and one walks the application's real grants through its real plugins. The walk
 * compares each grant with the tables in this file, so a new handler for a granted operation needs
 * an entry there.
 */
#include "platform/plugin_router.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/bridge_plugins.hpp"
#include "platform/context.hpp"
#include "platform/core_plugins.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/resources.hpp"
#include "plugins/plugin_harness.hpp"
#include "support/test_support.hpp"

namespace tirn::platform {
namespace {

using namespace std::chrono_literals;

// A copy of this program started by the process plugin's restart ends at
// once with this code, so the restart is seen without the tests running again.
constexpr int kRestarted = 42;
// Set in the child process before the call and inherited by the program that restart brings up.
constexpr const char* kRestartMark = "TIRN_ROUTER_TEST_RESTARTED";
// Runs while the globals are set up, before main and so before the first test. _Exit ends the copy
// on the spot, without destructors or exit handlers. In a normal run the value is false and
// nothing reads it, hence maybe_unused.
[[maybe_unused]] const bool kIsRestartedCopy = [] {
  if (std::getenv(kRestartMark)) std::_Exit(kRestarted);
  return false;
}();

const CallOrigin kMain{"main", true};

// Page windows with a single window called main. It records what is shown and delivered, and the
// bridge it hands out is its own member, so a test can ask that bridge which events have
// listeners.
class FakeWindows final : public PageWindows {
 public:
  // The pointer leads into this object, so the object must outlive the calls that use it.
  std::optional<Caller> caller() override { return Caller{"main", &bridge}; }
  std::optional<Facts> facts(std::string_view label) override {
    // An unknown label has no facts; the window plugin turns that into its "window not found"
    // error.
    if (label != "main") return std::nullopt;
    // The window counts as visible once show() has been called, which the order of the window
    // cases below relies on.
    return Facts{"Tirn Desktop", !shown.empty(), 1280, 800};
  }
  void show(std::string_view label) override { shown.emplace_back(label); }
  void deliver_event(const std::string& event, const std::string& payload) override {
    delivered.emplace_back(event, payload);
  }

  Bridge bridge;
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::string>> delivered;
};

// replied stays false when no answer came in time, which keeps a lost call apart from one answered
// with an error.
struct Answer {
  bool replied = false;
  bool ok = false;
  std::string json;
};

// Sends one plugin call through the router and waits up to ten seconds for the answer, so an
// operation that replies later is covered too. args must be valid JSON, since the parse result is
// used without a check. Without an origin the call comes from local content in the main window.
Answer route(const PermissionAuthority& authority, const std::vector<PluginPtr>& plugins,
             const std::shared_ptr<test::FakeApp>& app, const std::string& plugin, const std::string& op,
             const std::string& args = "{}", const CallOrigin& origin = kMain) {
  test::ReplySlot slot;
  Inbound in{Inbound::Kind::Plugin, 1, plugin, op, *json::parse(args)};
  route_plugin_call(authority, plugins, origin, std::move(in), app, slot.sink());
  auto value = slot.wait(10s);
  if (!value) return {};
  return {true, value->first, value->second};
}

// Errors reach the page as JSON strings, so an expected text is quoted and escaped the same way
// before it is compared.
std::string text_json(const std::string& text) { return dump(Json(text)); }

// Records what reaches it: "echo" answers its arguments, "bad" reads a
// missing argument, "boom" throws; anything else is not one of its operations.
class ProbePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "probe"; }
  bool invoke(std::string_view op, const CallPtr& call) override {
    // Noted before the operation is looked at, so an operation the probe does not know still
    // counts as having reached it.
    seen.emplace_back(op);
    // The comma sends the answer first and then returns true, which tells the router that the
    // operation is known.
    if (op == "echo") return call->ok(call->args().any("value")), true;
    if (op == "bad") return call->ok(call->args().text("value")), true;
    // Leaves invoke() without an answer; the router has to catch this and reply with the
    // exception's text.
    if (op == "boom") throw std::runtime_error("out of sorts");
    return false;
  }
  std::vector<std::string> seen;
};

TEST(PluginRouter, GrantsComeFirstThenThePluginThenNotAvailable) {
  Capability c;
  c.windows = {"main"};
  // missing is granted although the probe does not know it, and absent gets a grant below without
  // having a plugin. Both pass the grant check and must end in the same kind of "not available"
  // answer, whereas secret and other, which have no grant, must be refused before that.
  for (const char* op : {"echo", "bad", "boom", "missing"}) c.grants.push_back({"probe", op});
  c.grants.push_back({"absent", "op"});
  PermissionAuthority authority;
  authority.add(c);
  auto probe = std::make_shared<ProbePlugin>();
  std::vector<PluginPtr> plugins{probe};
  auto app = std::make_shared<test::FakeApp>();

  struct Case {
    const char* plugin;
    const char* op;
    const char* args;
    const char* window;
    bool local;
    bool ok;
    std::string json;
    bool reaches_plugin;
  };
  const Case cases[] = {
      {"probe", "echo", R"({"value":[1,"a"]})", "main", true, true, R"([1,"a"])", true},
      {"probe", "missing", "{}", "main", true, false, text_json("probe.missing is not available on this platform"),
       true},
      {"absent", "op", "{}", "main", true, false, text_json("absent.op is not available on this platform"), false},
      {"probe", "bad", "{}", "main", true, false,
       text_json("invalid args `value` for command `plugin:probe|bad`: command plugin:probe|bad missing required key "
                 "value"),
       true},
      {"probe", "boom", "{}", "main", true, false, text_json("plugin:probe|boom failed: out of sorts"), true},
      // Refused before any plugin sees the call, handled there or not.
      {"probe", "secret", "{}", "main", true, false, text_json("probe.secret not allowed on window \"main\""), false},
      {"absent", "other", "{}", "main", true, false, text_json("absent.other not allowed on window \"main\""), false},
      {"probe", "echo", "{}", "main", false, false,
       text_json("probe.echo not allowed on window \"main\" for remote content"), false},
      {"probe", "echo", "{}", "settings", true, false, text_json("probe.echo not allowed on window \"settings\""),
       false},
  };
  for (const auto& k : cases) {
    // The cases share one probe, so its record has to be emptied or the last check would see the
    // calls of earlier cases.
    probe->seen.clear();
    auto a = route(authority, plugins, app, k.plugin, k.op, k.args, {k.window, k.local});
    std::string what = std::string(k.plugin) + "." + k.op + " from " + k.window;
    ASSERT_TRUE(a.replied) << what;
    EXPECT_EQ(a.ok, k.ok) << what;
    EXPECT_EQ(a.json, k.json) << what;
    EXPECT_EQ(!probe->seen.empty(), k.reaches_plugin) << what;
  }
}

TEST(BridgePlugins, EventsAndWindowFactsGoThroughThePageWindows) {
  FakeWindows windows;
  auto events = event_plugin(windows);
  auto window = window_plugin(windows);
  auto app = std::make_shared<test::FakeApp>();

  // The handler number comes back as the answer, and the same number is what unlisten takes as
  // eventId.
  auto listened = test::invoke(*events, app, "listen", R"({"event":"revision-signal","handler":7})");
  EXPECT_EQ(listened.json, "7");
  EXPECT_TRUE(windows.bridge.has_listeners("revision-signal"));
  auto dropped = test::invoke(*events, app, "unlisten", R"({"event":"revision-signal","eventId":7})");
  EXPECT_TRUE(dropped.ok) << dropped.json;
  EXPECT_FALSE(windows.bridge.has_listeners("revision-signal"));

  EXPECT_TRUE(test::invoke(*events, app, "emit", R"({"event":"a","payload":{"n":1}})").ok);
  // emit_to ends in the same deliver_event() as emit, and a payload that is left out is delivered
  // as null.
  EXPECT_TRUE(test::invoke(*events, app, "emit_to", R"({"target":"main","event":"b"})").ok);
  using Delivered = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(windows.delivered, (Delivered{{"a", R"({"n":1})"}, {"b", "null"}}));

  struct Case {
    const char* op;
    const char* args;
    bool known;
    bool ok;
    const char* json;
  };
  // The order of the rows matters: is_visible is false until the show row has run and true after
  // it. A call without a label means the caller's window, here main. Where known is false the
  // plugin does not take the operation, so there is no answer and the text stays empty.
  const Case cases[] = {
      {"is_visible", "{}", true, true, "false"},
      {"show", "{}", true, true, "null"},
      {"is_visible", R"({"label":"main"})", true, true, "true"},
      {"title", "{}", true, true, R"("Tirn Desktop")"},
      {"inner_size", "{}", true, true, R"({"width":1280,"height":800})"},
      {"show", R"({"label":"other"})", true, false, R"("window not found: other")"},
      {"is_fullscreen", "{}", false, false, ""},
      {"hide", "{}", false, false, ""},
  };
  for (const auto& k : cases) {
    auto r = test::invoke(*window, app, k.op, k.args);
    EXPECT_EQ(r.known, k.known) << k.op << " " << k.args;
    EXPECT_EQ(r.ok, k.ok) << k.op << " " << k.args;
    EXPECT_EQ(r.json, k.json) << k.op << " " << k.args;
  }
  // One entry for two show rows: the call without a label was resolved to main, and the one for
  // other failed before it got to the windows.
  EXPECT_EQ(windows.shown, std::vector<std::string>{"main"});
}

// The granted operations that have a handler on this platform, each with
// arguments that make it answer without reaching outside the test (mostly a
// fault in the arguments, found by the handler). Every other grant has no
// handler here.
const std::map<std::string, std::string> kHandled = {
    {"app.version", "{}"},
    {"app.name", "{}"},
    {"app.identifier", "{}"},
    {"app.bundle_type", "{}"},
    {"app.framework_version", "{}"},
    {"app.supports_multiple_windows", "{}"},
    {"event.listen", R"({"event":"e","handler":1})"},
    {"event.unlisten", R"({"event":"e","eventId":1})"},
    {"event.emit", R"({"event":"e"})"},
    {"event.emit_to", R"({"event":"e"})"},
    {"path.resolve_directory", R"({"directory":"appData"})"},
    {"path.normalize", R"({"path":"/a/./b"})"},
    {"path.join", R"({"paths":["/a","b"]})"},
    {"path.dirname", R"({"path":"/a/b"})"},
    {"path.extname", R"({"path":"/a/b.csv"})"},
    {"path.basename", R"({"path":"/a/b"})"},
    {"path.is_absolute", R"({"path":"/a"})"},
    {"resources.close", R"({"rid":4000000000})"},
    {"window.is_visible", "{}"},
    {"window.title", "{}"},
    {"window.inner_size", "{}"},
    {"window.show", "{}"},
    // A title that is not a text stops the dialog before it is built.
    {"dialog.message", "{}"},
    {"dialog.open", R"({"title":1})"},
    {"dialog.save", R"({"title":1})"},
    {"log.log", "{}"},
    {"notification.is_permission_granted", "{}"},
    {"notification.request_permission", "{}"},
    {"notification.notify", "{}"},
    {"notification.check_permissions", "{}"},
    {"notification.show", "{}"},
    {"notification.permission_state", "{}"},
    // Inside the URL scope, but a chosen program is refused by the handler.
    {"opener.open_url", R"({"url":"https://example.com/","with":"firefox"})"},
    {"opener.reveal_item_in_dir", R"({"path":"relative"})"},
    {"shell.open", R"({"path":"file:///etc/passwd"})"},
    {"vault.initialize", "{}"},
    {"vault.create_client", "{}"},
    {"vault.load_client", "{}"},
    {"vault.get_store_record", "{}"},
    {"vault.save_store_record", "{}"},
    {"vault.save_secret", "{}"},
    {"vault.execute_procedure", "{}"},
    {"vault.save", "{}"},
    {"vault.remove_store_record", "{}"},
    {"vault.password", "{}"},
    {"updater.check", "{}"},
    {"updater.download", R"({"rid":4000000000})"},
    {"updater.install", R"({"rid":4000000000})"},
    {"updater.download_and_install", R"({"rid":4000000000})"},
};

// Handlers that end the process, tried in a child: the arguments and the
// status the child ends with.
const std::map<std::string, std::pair<std::string, int>> kEndsProcess = {
    {"process.exit", {R"({"code":7})", 7}},
    {"process.restart", {"{}", kRestarted}},
};

// The plugins start-up registers, in its order, behind the bridge's own.
std::vector<PluginPtr> application_plugins(PageWindows& windows, const std::filesystem::path& salt) {
  // The event and window plugins work on the windows passed in, so those must outlive the list.
  // The vault's salt path is a parameter so that a test can keep it in a folder of its own.
  return {event_plugin(windows), window_plugin(windows),      app_plugin(),
          path_plugin(),         plugins::resources_plugin(), plugins::shell(),
          plugins::opener(true), plugins::notification(),     plugins::log(),
          plugins::updater(),    plugins::process(),          plugins::dialog(),
          plugins::vault(salt)};
}

// Tries each grant in one of three ways: those in kEndsProcess run in a child process, those in
// kHandled must be answered by their handler, and the rest must get the "not available" text. This
// works in both directions: a handler that disappears fails the test, and so does one that is
// added without an entry in kHandled.
TEST(PluginRouter, EveryGrantAnswersThroughItsHandlerOrAsNotAvailable) {
  // Declared first and so destroyed last, after the context and the plugins that were given paths
  // inside it.
  test::TempDir dir;
  // Both variables are set before the context and the plugins are made, so that paths derived from
  // them lie in the temporary folder. The old values come back when the guards go out of scope.
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  test::ScopedEnv home("HOME", dir.path().string());
  // The context is needed for its authority alone, so an empty set of assets is enough.
  const ApplicationContext ctx = run::inner(EmbeddedAssets{});
  auto app = std::make_shared<test::FakeApp>();
  // No update endpoints, so a check answers without the network.
  app->ctx.plugins["updater"] = {{"endpoints", Json::array()}};
  FakeWindows windows;
  auto plugins = application_plugins(windows, dir / "salt.txt");
  // Each plugin has to be initialized before its first call. It gets the configuration section
  // under its own name, or null if there is none; for the updater that is the empty endpoint list
  // set above.
  for (const auto& p : plugins) {
    auto it = app->ctx.plugins.find(std::string(p->name()));
    ASSERT_TRUE(p->initialize(*app, it != app->ctx.plugins.end() ? *it : Json(nullptr))) << p->name();
  }

  std::set<std::string> walked;
  for (const auto& capability : ctx.authority.capabilities()) {
    if (capability.identifier == "main-window") {
      EXPECT_EQ(capability.grants.size(), 132u);
    }
    for (const auto& g : capability.grants) {
      std::string name = g.plugin + "." + g.operation;
      // walked spans all the capabilities, so this also notices an operation that two of them
      // grant.
      EXPECT_TRUE(walked.insert(name).second) << name << " is granted twice";
      if (auto ends = kEndsProcess.find(name); ends != kEndsProcess.end()) {
        SCOPED_TRACE(name);
        // The block runs in a child process, so the handler ends the child and the walk goes on;
        // the environment variable is set there as well and does not reach this process.
        // process.exit with code 7 must give status 7, while restart brings up a copy that finds
        // the mark and ends with 42.
        EXPECT_EXIT(
            {
              ::setenv(kRestartMark, "1", 1);
              route(ctx.authority, plugins, app, g.plugin, g.operation, ends->second.first);
            },
            ::testing::ExitedWithCode(ends->second.second), "");
        continue;
      }
      auto handled = kHandled.find(name);
      std::string args = handled != kHandled.end() ? handled->second : "{}";
      // The answer must come from past the grant check.
      EXPECT_TRUE(ctx.authority.check(kMain, g.plugin, g.operation, *json::parse(args))) << name;
      auto a = route(ctx.authority, plugins, app, g.plugin, g.operation, args);
      ASSERT_TRUE(a.replied) << name << " never answered";
      EXPECT_EQ(a.json.find("not found"), std::string::npos) << name << ": " << a.json;
      EXPECT_EQ(a.json.find("has no operation"), std::string::npos) << name << ": " << a.json;
      const std::string not_available = text_json(not_available_text(g.plugin, g.operation));
      if (handled != kHandled.end()) {
        // Success is not asked for here, because many arguments in kHandled are faulty and rightly
        // answered with an error. What shows that the handler is there is that the answer differs
        // from the "not available" text.
        EXPECT_NE(a.json, not_available) << name << " lost its handler";
      } else {
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.json, not_available) << name << " answered through a handler: " << a.json;
      }
    }
  }
  // The other direction: an entry in either table that the walk did not meet belongs to no grant
  // any more, and its handler went untested above.
  for (const auto& [name, args] : kHandled) EXPECT_TRUE(walked.count(name)) << name << " is not granted";
  for (const auto& [name, how] : kEndsProcess) EXPECT_TRUE(walked.count(name)) << name << " is not granted";
}

}  // namespace
}  // namespace tirn::platform
