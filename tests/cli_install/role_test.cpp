// The deployment role through build/tirn-invoke against the stand-in tool:
// every step's exact argument list and raw outcome, and the role record.

#include "cli_install/role.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cli_spawn/support.hpp"

namespace tirn::cli_install {
namespace {

using json::Json;
using V = std::vector<std::string>;

// Handed to the tool through TIRN_STANDIN_CONTROLLER in env().
const std::string kFakeController = std::string(TIRN_SOURCE_DIR) + "/tests/cli_install/fake_controller.mjs";

// Gives each test its own tool home and runs commands in child processes whose environment points
// there. Tests compare two views of a run: the steps reported in the reply and the argument lists
// the tool logged itself.
class RoleTest : public ::testing::Test {
 protected:
  // Runs before home_ is destroyed, so the stop command still finds the home that the service was
  // started from.
  void TearDown() override {
    // Stops a service that a test started.
    testing::run_child({testing::kStandin, "serve", "stop"}, env());
  }

  // The three fixed variables are written after the caller's extras and win over them, so a test
  // cannot point the tool at another home by accident.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["TIRN_HOME"] = home_.str();
    extra["TIRN_STANDIN_ARGV_LOG"] = home_.str() + "/argv.log";
    extra["TIRN_STANDIN_CONTROLLER"] = kFakeController;
    return extra;
  }

  // Runs one command and splits the first output line at its first space: `ok null` gives true and
  // a JSON null, `err "text"` gives false and a JSON string. Extra variables reach the invoked
  // process through env().
  std::pair<bool, Json> invoke(const std::string& name, const std::string& args,
                               std::map<std::string, std::string> extra = {}) {
    auto r = testing::run_child({testing::kInvoke, name, args}, env(std::move(extra)));
    std::string line = r.out.substr(0, r.out.find('\n'));
    bool ok = line.rfind("ok ", 0) == 0;
    return {ok, Json::parse(line.substr(line.find(' ') + 1))};
  }

  // Links the test tool to the place where an installed one is looked up. Call it once per home:
  // creating the link throws if the path already exists.
  void install_tool() const {
    std::filesystem::create_directories(home_.path() / "bin");
    std::filesystem::create_symlink(testing::kStandin, home_.path() / "bin/tirn");
  }

  // Reads the log as one JSON array of arguments per line, in the order in which the tool was
  // called.
  std::vector<V> argv_log() const {
    std::vector<V> out;
    std::istringstream in(home_.read("argv.log"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line).get<V>());
    return out;
  }

  // Joins each step's arguments with single spaces so that the tables stay readable. The joined
  // form cannot tell `a b` as one argument from `a` and `b` as two; StepListsOfTheTable compares
  // the separate arguments.
  static V argvs_of(const Json& outcome) {
    V out;
    for (const auto& s : outcome["steps"]) {
      std::string joined;
      for (const auto& a : s["argv"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }

  testing::TempHome home_;
};

TEST_F(RoleTest, StepsOfEachRoleAndMode) {
  const std::string lan = R"({"token":"t","bindHost":"0.0.0.0","ostrelPort":8787,"dataPort":9719})";
  const std::string local = R"({"token":"t","bindHost":"127.0.0.1","ostrelPort":8787,"dataPort":9720})";
  struct Case {
    const char* what;
    const char* role;
    const char* mode;
    std::optional<std::string> serve_json;
    V steps;
  } cases[] = {
      {"controller ensure without serve state",
       "controller",
       "ensure",
       std::nullopt,
       {"profile use tirn-agent", "serve start"}},
      {"controller ensure on the LAN",
       "controller",
       "ensure",
       lan,
       {"profile use tirn-agent", "serve start --lan --port 9719"}},
      {"controller ensure on loopback",
       "controller",
       "ensure",
       local,
       {"profile use tirn-agent", "serve start --port 9720"}},
      {"controller reinstall",
       "controller",
       "reinstall",
       lan,
       {"serve uninstall --all", "profile use tirn-agent", "serve start --lan --port 9719"}},
      {"desktop reinstall", "desktop", "reinstall", std::nullopt, {"serve uninstall --all"}},
      {"desktop ensure", "desktop", "ensure", std::nullopt, {}},
  };
  install_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one home, so a service left by the previous case is stopped first. The log
    // is deleted after this call because the call runs with the same log path and would spoil the
    // count at the end of the loop.
    testing::run_child({testing::kStandin, "serve", "stop"}, env());
    std::filesystem::remove(home_.path() / "serve.json");
    std::filesystem::remove(home_.path() / "argv.log");
    if (c.serve_json) home_.write("serve.json", *c.serve_json);
    auto [ok, outcome] =
        invoke("spawn_tirn_apply_role", std::string(R"({"role":")") + c.role + R"(","mode":")" + c.mode + "\"}");
    ASSERT_TRUE(ok) << outcome.dump();
    EXPECT_EQ(outcome["role"], c.role);
    EXPECT_EQ(outcome["mode"], c.mode);
    EXPECT_EQ(argvs_of(outcome), c.steps);
    for (const auto& s : outcome["steps"]) {
      EXPECT_EQ(s["outcome"]["exitCode"], 0) << s.dump();
      EXPECT_EQ(s["outcome"]["timedOut"], false);
    }
    // Compares the tool's own log with the table, so a step that was reported but not run, or run
    // twice, is noticed. For the desktop ensure case the count is 0.
    EXPECT_EQ(argv_log().size(), c.steps.size());
  }
}

// Follows one home through both roles: the controller start leaves serve.json and the active
// profile behind, and the later desktop reinstall must remove serve.json again.
TEST_F(RoleTest, ControllerStartPublishesTheServiceAndUninstallStopsIt) {
  install_tool();
  auto [ok, outcome] = invoke("spawn_tirn_apply_role", R"({"role":"controller","mode":"ensure"})");
  ASSERT_TRUE(ok) << outcome.dump();
  ASSERT_EQ(outcome["steps"].size(), 2u);
  EXPECT_NE(outcome["steps"][1]["outcome"]["stdout"].get<std::string>().find("本机服务已启动"), std::string::npos);
  EXPECT_NE(home_.read("serve.json").find("\"tirnBin\""), std::string::npos);
  EXPECT_EQ(home_.read("active_profile"), "tirn-agent\n");
  // Uses the state left by the first call; the uninstall text expected below belongs to a home
  // where a service was started.
  auto [ok2, again] = invoke("spawn_tirn_apply_role", R"({"role":"desktop","mode":"reinstall"})");
  ASSERT_TRUE(ok2) << again.dump();
  EXPECT_EQ(again["steps"][0]["outcome"]["stdout"], "已卸载本机服务\n");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "serve.json"));
}

// Makes only the first of three steps fail with status 5. The command still replies ok, and the
// failure is visible only in that step's outcome, so callers have to look at each exit code.
TEST_F(RoleTest, FailingStepDoesNotStopTheOthers) {
  install_tool();
  auto [ok, outcome] = invoke("spawn_tirn_apply_role", R"({"role":"controller","mode":"reinstall"})",
                              {{"TIRN_STANDIN_MATCH", "serve uninstall"},
                               {"TIRN_STANDIN_EXIT", "5"},
                               {"TIRN_STANDIN_STDERR", "uninstall failed"}});
  ASSERT_TRUE(ok) << outcome.dump();
  ASSERT_EQ(argvs_of(outcome), (V{"serve uninstall --all", "profile use tirn-agent", "serve start"}));
  // Compares the whole outcome object, so an added or renamed key fails here as well.
  EXPECT_EQ(outcome["steps"][0]["outcome"],
            Json::parse(R"({"exitCode":5,"stdout":"","stderr":"uninstall failed\n","timedOut":false})"));
  EXPECT_EQ(outcome["steps"][1]["outcome"]["exitCode"], 0);
  EXPECT_EQ(outcome["steps"][2]["outcome"]["exitCode"], 0);
}

// Covers the cases where the whole command replies err with a plain string, in contrast to a step
// that ran and returned a non-zero status.
TEST_F(RoleTest, ApplyFailures) {
  // JSON cut off after a key, so it cannot be parsed.
  const std::string unreadable = "{\"token\":";
  struct Case {
    const char* what;
    const char* args;
    std::optional<std::string> serve_json;
    bool installed;
    bool executable;
    // Only the start of the message is compared; some messages go on with further detail after
    // this part.
    std::string error_start;
  } cases[] = {
      {"controller with an unreadable serve state", R"({"role":"controller","mode":"ensure"})", unreadable, true, true,
       "读取本机服务状态（serve.json）失败，无法复现既有的服务绑定与端口，已中止以免静默改动本机拓扑："},
      {"nothing installed", R"({"role":"desktop","mode":"reinstall"})", std::nullopt, false, true,
       "尚未安装 tirn CLI（" + home_.str() + "/bin/tirn 不存在）——请先完成「安装」步骤再注册服务"},
      {"stale pointer", R"({"role":"desktop","mode":"reinstall"})",
       R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":"/gone"})", true, true,
       "本机 CLI 指针已失效：serve_state 记录的 tirn_bin（/gone）不存在"},
      {"tool that cannot start", R"({"role":"desktop","mode":"reinstall"})", std::nullopt, true, false,
       "进程拉起失败（" + home_.str() + "/bin/tirn）: Permission denied (os error 13)"},
      {"unknown role", R"({"role":"server","mode":"ensure"})", std::nullopt, true, true,
       "invalid args `role` for command `spawn_tirn_apply_role`: unknown variant `server`, expected `controller` or "
       "`desktop`"},
      {"unknown mode", R"({"role":"desktop","mode":"Ensure"})", std::nullopt, true, true,
       "invalid args `mode` for command `spawn_tirn_apply_role`: unknown variant `Ensure`, expected `ensure` or "
       "`reinstall`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with neither tool nor serve.json. The stale pointer case then installs a
    // working bin/tirn and still expects an error: a recorded tirnBin is not replaced by the tool
    // in the home.
    std::filesystem::remove_all(home_.path() / "bin");
    std::filesystem::remove(home_.path() / "serve.json");
    if (c.serve_json) home_.write("serve.json", *c.serve_json);
    // Mode 0644 leaves a file that exists but cannot be executed. It gets past the check for an
    // installed tool and fails only at the start, with system error 13.
    if (c.installed) {
      home_.write("bin/tirn", "#!/bin/sh\n");
      ::chmod((home_.path() / "bin/tirn").c_str(), c.executable ? 0755 : 0644);
    }
    auto [ok, value] = invoke("spawn_tirn_apply_role", c.args);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string()) << value.dump();
    // rfind with position 0 tests for a prefix: the result is 0 only if the text begins with
    // error_start.
    EXPECT_EQ(value.get<std::string>().rfind(c.error_start, 0), 0u) << value;
  }
  // Desktop with a broken serve state still runs its one step with the installed tool.
  home_.write("serve.json", unreadable);
  // The last case left a script at this path, and a link cannot be created over an existing file.
  std::filesystem::remove(home_.path() / "bin/tirn");
  std::filesystem::create_symlink(testing::kStandin, home_.path() / "bin/tirn");
  auto [ok, outcome] = invoke("spawn_tirn_apply_role", R"({"role":"desktop","mode":"reinstall"})");
  ASSERT_TRUE(ok) << outcome.dump();
  EXPECT_EQ(argvs_of(outcome), (V{"serve uninstall --all"}));
  // With no steps to run, the broken serve.json does not matter either, and the reply carries an
  // empty list rather than an error.
  auto [ok2, empty] = invoke("spawn_tirn_apply_role", R"({"role":"desktop","mode":"ensure"})");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(empty, Json::parse(R"({"role":"desktop","mode":"ensure","steps":[]})"));
}

// Uses a home directory that does not exist yet: loading from it gives null rather than an error,
// and the first save has to create it.
TEST_F(RoleTest, RecordIsWrittenWholeAndReadBack) {
  std::filesystem::path sub = home_.path() / "not-yet";
  // Returns the raw reply line instead of parsing it as invoke() does, because key order and exact
  // bytes are part of what is checked.
  auto run = [&](const std::string& name, const std::string& args) {
    auto r = testing::run_child({testing::kInvoke, name, args}, {{"TIRN_HOME", sub.string()}});
    return r.out.substr(0, r.out.find('\n'));
  };
  EXPECT_EQ(run("load_install_role", "{}"), "ok null");
  // The input has chosenAt before role and an unknown key `x`. The file must come out with role
  // first and `x` dropped.
  EXPECT_EQ(
      run("save_install_role", R"({"record":{"chosenAt":"2025-06-01T08:00:00.000Z 北京","role":"desktop","x":1}})"),
      "ok null");
  std::ifstream in(sub / "install_role.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // Fixes the layout byte for byte: two-space indent, unescaped Chinese text and no newline at the
  // end.
  EXPECT_EQ(file, "{\n  \"role\": \"desktop\",\n  \"chosenAt\": \"2025-06-01T08:00:00.000Z 北京\"\n}");
  EXPECT_EQ(run("load_install_role", "{}"), R"(ok {"role":"desktop","chosenAt":"2025-06-01T08:00:00.000Z 北京"})");
  // The record must be the only entry in the directory, so a temporary file left over from saving
  // would fail here.
  for (const auto& e : std::filesystem::directory_iterator(sub)) EXPECT_EQ(e.path().filename(), "install_role.json");

  // Puts hand-written files in place of the record. An unknown key is ignored and a bare null
  // counts as no record, while wrong letter case, an absent field, a repeated key and text after
  // the value are all errors.
  struct Case {
    const char* file;
    std::string reply_start;
  } cases[] = {
      {" null\n", "ok null"},
      {R"({"role":"controller","chosenAt":"t","extra":[1]})", R"(ok {"role":"controller","chosenAt":"t"})"},
      {R"({"role":"Controller","chosenAt":"t"})",
       "err \"角色记录解析失败（" + (sub / "install_role.json").string() + "）：unknown variant `Controller`"},
      {R"({"role":"desktop"})",
       "err \"角色记录解析失败（" + (sub / "install_role.json").string() + "）：missing field `chosenAt`"},
      {R"({"role":"desktop","chosenAt":"a","chosenAt":"b"})", "err \"角色记录解析失败（"},
      {"null x", "err \"角色记录解析失败（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the child process reads it.
    std::ofstream(sub / "install_role.json") << c.file;
    EXPECT_EQ(run("load_install_role", "{}").rfind(c.reply_start, 0), 0u) << run("load_install_role", "{}");
  }
  // Bad records are refused while the arguments are decoded. The expected text holds quotes
  // because the error is itself a JSON string.
  EXPECT_EQ(run("save_install_role", R"({"record":{"role":"owner","chosenAt":"t"}})"),
            "err \"invalid args `record` for command `save_install_role`: unknown variant `owner`, expected "
            "`controller` or `desktop`\"");
  EXPECT_EQ(run("save_install_role", R"({"record":{"role":"desktop"}})"),
            "err \"invalid args `record` for command `save_install_role`: missing field `chosenAt`\"");
}

// Calls role_argvs directly, without any process, and compares separate arguments where the tests
// above compare joined text.
TEST(RoleArgs, StepListsOfTheTable) {
  std::optional<ServeStartOptions> none;
  // Port 0 shows that the presence of the options decides, not their value: `local` still yields
  // `--port 0`, while `none` yields a bare `serve start`. The desktop role ignores the options
  // altogether.
  ServeStartOptions lan{true, 9719}, local{false, 0};
  EXPECT_EQ(role_argvs(DeploymentRole::Controller, RoleApplyMode::Ensure, none),
            (std::vector<Argv>{{"profile", "use", "tirn-agent"}, {"serve", "start"}}));
  EXPECT_EQ(role_argvs(DeploymentRole::Controller, RoleApplyMode::Ensure, local),
            (std::vector<Argv>{{"profile", "use", "tirn-agent"}, {"serve", "start", "--port", "0"}}));
  EXPECT_EQ(role_argvs(DeploymentRole::Controller, RoleApplyMode::Reinstall, lan),
            (std::vector<Argv>{{"serve", "uninstall", "--all"},
                               {"profile", "use", "tirn-agent"},
                               {"serve", "start", "--lan", "--port", "9719"}}));
  EXPECT_EQ(role_argvs(DeploymentRole::Desktop, RoleApplyMode::Ensure, lan), std::vector<Argv>{});
  EXPECT_EQ(role_argvs(DeploymentRole::Desktop, RoleApplyMode::Reinstall, lan),
            (std::vector<Argv>{{"serve", "uninstall", "--all"}}));
  local_state::ServeState s;
  s.bindHost = "0.0.0.0 ";
  EXPECT_FALSE(serve_options_of(s).lan);  // byte for byte, no trimming
}

}  // namespace
}  // namespace tirn::cli_install
