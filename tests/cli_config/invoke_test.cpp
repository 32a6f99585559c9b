// The configuration commands end to end: build/tirn-invoke runs each command
// through the application's dispatcher against the stand-in tool, with the
// tool home in a temporary folder.

#include <gtest/gtest.h>

#include <sstream>

#include "cli_spawn/support.hpp"
#include "lib/core/json_reader.hpp"

namespace tirn::cli_config {
namespace {

using json::Json;
using testing::TempHome;

// The child's first output line: the word ok or err, a blank and a JSON value. On err the value is
// the error text as a JSON string. stderr_text is what the child itself wrote; the tool's error
// output travels inside the value.
struct Reply {
  bool ok = false;
  Json value;
  std::string stderr_text;
};

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.serve_state(testing::kStandin); }

  Reply invoke(const std::string& name, const std::string& args, std::map<std::string, std::string> env = {}) {
    env["TIRN_HOME"] = home_.str();
    env["TIRN_STANDIN_ARGV_LOG"] = log_path();
    auto r = testing::run_child({testing::kInvoke, name, args}, env);
    Reply reply;
    auto nl = r.out.find('\n');
    std::string line = r.out.substr(0, nl);
    reply.ok = line.rfind("ok ", 0) == 0;
    // An expectation and not an assertion, because ASSERT macros only work in functions that
    // return void.
    EXPECT_TRUE(reply.ok || line.rfind("err ", 0) == 0) << r.out << r.err;
    // Cuts at the first blank only, so blanks inside the JSON stay.
    reply.value = Json::parse(line.substr(line.find(' ') + 1));
    EXPECT_EQ(r.exit_code, reply.ok ? 0 : 1);
    reply.stderr_text = r.err;
    return reply;
  }

  std::string log_path() const { return home_.str() + "/argv.log"; }

  // Argument lists the tool was run with, oldest first.
  std::vector<std::vector<std::string>> argv_log() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(home_.read("argv.log"));
    // Each run is logged as a JSON array on its own line. A line break inside an argument is
    // escaped there, so reading by line cannot split a run.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line).get<std::vector<std::string>>());
    return out;
  }

  TempHome home_;
};

// The keys stand in another order than in the expected text below, and there are line breaks
// between some of them.
const char* kPayload = R"({"target_customer_types":["importer"],"target_regions":["欧洲"],
  "product_lines":[{"product_line_id":"11111111-2222-4333-8444-555555555555","name":"球阀","models":["M1"],"hs_code":"8481"}],
  "advantages":["交期短"],"business_description":"生产 \"工业\" 阀门\n十年","brand_short":"Acme",
  "company_name_en":"Acme Valve Co","company_name_zh":"阿克米阀门"})";
// What the tool must receive for that request: compact JSON in a fixed key order that starts with
// company_name_zh, whatever order the request used, and with the Chinese text unescaped.
const char* kPayloadText =
    R"({"company_name_zh":"阿克米阀门","company_name_en":"Acme Valve Co","brand_short":"Acme","business_description":"生产 \"工业\" 阀门\n十年","advantages":["交期短"],"product_lines":[{"product_line_id":"11111111-2222-4333-8444-555555555555","name":"球阀","models":["M1"],"hs_code":"8481"}],"target_regions":["欧洲"],"target_customer_types":["importer"]})";

// Every tool-backed command in an order the tool's state allows, each with
// the exact argument list it must run and the exit status the stand-in gives.
TEST_F(InvokeTest, EveryConfigurationCommandAnswersThroughTheTool) {
  using V = std::vector<std::string>;
  // The rows share one home, so their order matters. Reading the business profile exits with 1
  // until set business has stored one, then with 0. Adaptation revisions move on too: set succeeds
  // at revision 1, a second set at 1 exits with 1, confirm then expects 2, discard 4 and restore
  // 5. A row put in between can break those after it.
  struct Step {
    const char* name;
    std::string args;
    V argv;
    // The tool's exit status, not the command's result: a row with 1 still needs an ok reply.
    int exit;
    const char* stdout_has;
  } steps[] = {
      {"spawn_tirn_config_customer_types", "{}", {"config", "customer-types", "--json"}, 0, "distributor"},
      {"spawn_tirn_config_regions", "{}", {"config", "regions", "--json"}, 0, "欧洲"},
      {"spawn_tirn_config_get_business", "{}", {"config", "get", "business", "--json"}, 1, ""},
      {"spawn_tirn_config_get_business_legacy", "{}", {"config", "get", "business-legacy", "--json"}, 1, ""},
      {"spawn_tirn_config_set_business",
       std::string(R"({"payload":)") + kPayload + "}",
       {"config", "set", "business", "--data", kPayloadText},
       0,
       "业务画像已保存"},
      {"spawn_tirn_config_get_business", "{}", {"config", "get", "business", "--json"}, 0, "\"brand_short\":\"Acme\""},
      {"spawn_tirn_config_llm_options",
       R"({"provider":null,"plan":null})",
       {"config", "llm-options", "--json"},
       0,
       "providers"},
      {"spawn_tirn_config_llm_options",
       R"({"provider":"deepseek","plan":"payg"})",
       {"config", "llm-options", "--provider", "deepseek", "--plan", "payg", "--json"},
       0,
       "deepseek-chat"},
      {"spawn_tirn_config_set_llm",
       R"({"provider":"deepseek","plan":"payg","model":"deepseek-chat","key":"sk-test key","entryUrl":null})",
       {"config", "set", "llm", "--provider", "deepseek", "--plan", "payg", "--model", "deepseek-chat", "--key",
        "sk-test key", "--json"},
       0,
       "\"status\":\"done\""},
      {"spawn_tirn_llm_status", "{}", {"llm", "status", "--json"}, 0, "\"in_sync\":true"},
      {"spawn_tirn_llm_sync", "{}", {"llm", "sync"}, 0, "已同步"},
      {"spawn_tirn_account_key_rotate", "{}", {"account", "key", "rotate"}, 0, "tk_live_"},
      {"spawn_tirn_skills_list", "{}", {"skills", "list", "--json"}, 0, "\"id\":\"mining\""},
      {"spawn_tirn_skills_set", R"({"action":"disable","id":"mining"})", {"skills", "disable", "mining"}, 0, "已停用"},
      {"spawn_tirn_cron_list", "{}", {"cron", "list", "--json"}, 0, "daily-prospecting"},
      {"spawn_tirn_cron_set",
       R"({"job":"daily-prospecting","schedule":"every 5m","deliver":null,"enabled":false})",
       {"cron", "set", "daily-prospecting", "--schedule", "every 5m", "--disabled"},
       0,
       "paused"},
      {"spawn_tirn_profile_use", R"({"name":"acme","force":false})", {"profile", "use", "acme"}, 0, "acme"},
      {"spawn_tirn_mail_settings", "{}", {"mail", "settings", "show", "--json"}, 0, "sender_ready"},
      {"spawn_tirn_mail_settings_set",
       R"({"senderAddress":" Acme Ltd, 1 Road, City "})",
       {"mail", "settings", "set", "--sender-address", " Acme Ltd, 1 Road, City ", "--json"},
       0,
       "\"sender_ready\":true"},
      {"spawn_tirn_mail_template_list", "{}", {"mail", "template", "list", "--json"}, 0, "cold_intro"},
      {"spawn_tirn_mail_template_variables", "{}", {"mail", "template", "variables", "--json"}, 0, "company_name"},
      {"spawn_tirn_mail_template_show",
       R"({"name":"cold_intro"})",
       {"mail", "template", "show", "cold_intro", "--json"},
       0,
       "\"language\":\"en\""},
      {"spawn_tirn_mail_template_set",
       R"({"name":"my_tpl","body":"line1\nline2 {{company_name}}","subject":"S \"q\"","overrideExisting":false})",
       {"mail", "template", "set", "my_tpl", "--data",
        R"({"body":"line1\nline2 {{company_name}}","subject":"S \"q\""})", "--json"},
       0,
       "\"source\":\"user\""},
      {"spawn_tirn_mail_template_set",
       R"({"name":"cold_intro","subject":"s","body":"b","overrideExisting":true})",
       {"mail", "template", "set", "cold_intro", "--data", R"({"body":"b","subject":"s"})", "--override", "--json"},
       0,
       "user_override"},
      {"spawn_tirn_mail_template_preview",
       R"({"name":"my_tpl","product":null})",
       {"mail", "template", "preview", "my_tpl", "--json"},
       0,
       "Acme Imports Ltd"},
      {"spawn_tirn_mail_template_preview",
       R"({"name":"my_tpl","product":"11111111-2222-4333-8444-555555555555"})",
       {"mail", "template", "preview", "my_tpl", "--product", "11111111-2222-4333-8444-555555555555", "--json"},
       0,
       "球阀"},
      {"spawn_tirn_mail_template_reset",
       R"({"name":"cold_intro"})",
       {"mail", "template", "reset", "cold_intro", "--json"},
       0,
       "\"source\":\"builtin\""},
      {"spawn_tirn_mail_template_delete",
       R"({"name":"my_tpl"})",
       {"mail", "template", "delete", "my_tpl", "--json"},
       0,
       "\"deleted\":true"},
      {"spawn_tirn_mail_profile_adaptation_show",
       "{}",
       {"mail", "profile-adaptation", "show", "--json"},
       0,
       "\"target_language\":\"en\""},
      {"spawn_tirn_mail_profile_adaptation_generate",
       R"({"operationId":"op-1","all":false,"fields":["business_description"]})",
       {"mail", "profile-adaptation", "generate", "--field", "business_description", "--json"},
       0,
       "[EN] "},
      {"spawn_tirn_mail_profile_adaptation_set",
       R"({"field":"business_description","text":"Industrial valves\nsince 2014","expectedRevision":1})",
       {"mail", "profile-adaptation", "set", "--field", "business_description", "--expected-revision", "1", "--text",
        "Industrial valves\nsince 2014", "--json"},
       0,
       "\"candidate_origin\":\"manual\""},
      {"spawn_tirn_mail_profile_adaptation_set",
       R"({"field":"business_description","text":"x","expectedRevision":1})",
       {"mail", "profile-adaptation", "set", "--field", "business_description", "--expected-revision", "1", "--text",
        "x", "--json"},
       1,
       ""},
      {"spawn_tirn_mail_profile_adaptation_confirm",
       R"({"field":"business_description","expectedRevision":2})",
       {"mail", "profile-adaptation", "confirm", "--field", "business_description", "--expected-revision", "2",
        "--json"},
       0,
       "\"status\":\"ready\""},
      {"spawn_tirn_mail_profile_adaptation_generate",
       R"({"operationId":"op-2","all":true,"fields":[]})",
       {"mail", "profile-adaptation", "generate", "--all", "--json"},
       0,
       "ready_with_draft"},
      {"spawn_tirn_mail_profile_adaptation_discard",
       R"({"field":"business_description","expectedRevision":4})",
       {"mail", "profile-adaptation", "discard", "--field", "business_description", "--expected-revision", "4",
        "--json"},
       0,
       "\"candidate_text\":null"},
      {"spawn_tirn_mail_profile_adaptation_restore",
       R"({"field":"business_description","snapshotJson":"{\"source_sha256\":\"abc\",\"candidate\":{\"target_text\":\"Old\",\"origin\":\"generated\",\"prompt_version\":3}}","expectedRevision":5})",
       {"mail", "profile-adaptation", "restore", "--field", "business_description", "--snapshot-json",
        R"({"source_sha256":"abc","candidate":{"target_text":"Old","origin":"generated","prompt_version":3}})",
        "--expected-revision", "5", "--json"},
       0,
       "\"candidate_text\":\"Old\""},
  };
  std::size_t runs = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.args);
    Reply r = invoke(s.name, s.args);
    // Stops at the first refused command, since later rows rely on what earlier ones stored.
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_TRUE(r.value.is_object());
    EXPECT_EQ(r.value.size(), 4u);
    EXPECT_EQ(r.value["exitCode"], s.exit) << r.value["stderr"];
    EXPECT_EQ(r.value["timedOut"], false);
    EXPECT_NE(r.value["stdout"].get<std::string>().find(s.stdout_has), std::string::npos) << r.value["stdout"];
    // Output has to be JSON only where the flag asked for it and the tool succeeded. Set business,
    // llm sync and cron set, for example, carry no --json.
    if (s.argv.back() == "--json" && s.exit == 0) {
      EXPECT_TRUE(Json::accept(r.value["stdout"].get<std::string>())) << r.value["stdout"];
    }
    auto log = argv_log();
    // The log grows by one entry for each row, so a command that runs the tool twice or not at all
    // fails here. The assertion also makes sure that back() has an entry to return.
    ASSERT_EQ(log.size(), ++runs);
    EXPECT_EQ(log.back(), s.argv);
  }
}

// The application answers both commands without the tool: the form query reports on the stored
// pointer, and a cancel for an unknown id replies false instead of an error.
TEST_F(InvokeTest, FormQueryAndCancelRunNoTool) {
  Reply form = invoke("spawn_tirn_cli_form", "{}");
  ASSERT_TRUE(form.ok);
  EXPECT_EQ(form.value, Json::parse(R"({"found":true,"path":")" + testing::kStandin + R"(","form":"controller"})"));
  Reply cancel = invoke("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"nothing-runs"})");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, false);
  EXPECT_EQ(home_.read("argv.log"), "");
}

// Walks through no pointer, a broken serve state, a path that is gone, an install marker that does
// not fit and a file that cannot be executed. Commands then reply with err, while the form query
// still answers: controller once a pointer is stored, even a stale one, and desktop without one.
TEST_F(InvokeTest, ToolThatCannotBeLocatedOrStarted) {
  // Present but not executable, so the form query reports it as found while starting it fails with
  // Permission denied.
  home_.write("plain-file", "not executable");
  home_.write("root/inside", "");
  const std::string outside = testing::kStandin;
  struct Case {
    const char* what;
    std::optional<std::string> serve_json;
    std::string error;
    std::string form;
    std::string form_stderr;
  } cases[] = {
      {"no serve state", std::nullopt, "未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）",
       R"({"found":false,"path":null,"form":"desktop"})", ""},
      {"broken serve state", "{\"token\":", "未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）",
       R"({"found":false,"path":null,"form":"desktop"})", "serve_state 读取失败（按无 tirn_bin 指针处理）: "},
      {"stale pointer", R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":"/gone/tirn"})",
       "本机 CLI 指针已失效：serve_state 记录的 tirn_bin（/gone/tirn）不存在——请重新运行 `tirn serve start`，或重装 "
       "tirn CLI 后再试。",
       R"({"found":false,"path":null,"form":"controller"})", ""},
      {"refused marker",
       R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":")" + outside +
           R"(","installForm":"release","installRoot":")" + home_.str() + R"(/root","cliVersion":"0.5.2"})",
       "本机 CLI 形态标记校验失败：tirn_bin（" + outside + "）不在 install_root（" + home_.str() + "/root）内",
       R"({"found":false,"path":null,"form":"controller"})",
       "形态查询：本机 CLI 形态标记校验失败（按主控机形态处理，不裁面）: 本机 CLI 形态标记校验失败：tirn_bin（"},
      {"not executable",
       R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":")" + home_.str() + R"(/plain-file"})",
       "进程拉起失败（" + home_.str() + "/plain-file）: Permission denied (os error 13)",
       R"({"found":true,"path":")" + home_.str() + R"(/plain-file","form":"controller"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp or the previous case has left a file here. Without the removal the first case would
    // run with a working pointer instead of none.
    std::filesystem::remove(home_.path() / "serve.json");
    if (c.serve_json) home_.write("serve.json", *c.serve_json);
    for (const char* name :
         {"spawn_tirn_llm_status", "spawn_tirn_mail_profile_adaptation_generate", "spawn_tirn_upgrade_check"}) {
      // These are the arguments of generate. The other two commands get them as surplus and must
      // still report the tool error, not an argument error.
      Reply r = invoke(name, R"({"operationId":"op","all":true,"fields":[]})");
      EXPECT_FALSE(r.ok) << name;
      EXPECT_EQ(r.value, c.error) << name;
    }
    Reply form = invoke("spawn_tirn_cli_form", "{}");
    EXPECT_EQ(form.value, Json::parse(c.form));
    // A case without a prefix demands silence on standard error. Otherwise the text must begin
    // with the prefix; its tail is not pinned.
    if (c.form_stderr.empty())
      EXPECT_EQ(form.stderr_text, "");
    else
      EXPECT_EQ(form.stderr_text.rfind(c.form_stderr, 0), 0u) << form.stderr_text;
    // After a failed generate nothing stays registered under its id.
    EXPECT_EQ(invoke("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op"})").value, false);
  }
  EXPECT_EQ(home_.read("argv.log"), "");
}

// Status, output and error text are passed on, and judging them is left to the caller: a status of
// 3 or output that is not JSON still gives an ok reply.
TEST_F(InvokeTest, WhatTheToolDidIsHandedOnUnjudged) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Json exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"non-zero status", {{"TIRN_STANDIN_EXIT", "3"}, {"TIRN_STANDIN_STDERR", "boom: usage"}}, 3, "", "boom: usage\n"},
      {"not onboarded",
       {{"TIRN_STANDIN_NOT_ONBOARDED", "1"}},
       1,
       "",
       "未配置 TIRN_API_KEY：请先运行 `tirn onboard` 完成初始化\n"},
      {"garbage output", {{"TIRN_STANDIN_GARBAGE", "1"}}, 0, "<<not json>> \x01\x02 garbage {{{\n", ""},
      {"stdout not UTF-8", {{"TIRN_STANDIN_INVALID_UTF8", "1"}}, 0, "", "stderr stays readable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = invoke("spawn_tirn_llm_status", "{}", c.env);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["exitCode"], c.exit_code);
    EXPECT_EQ(r.value["stdout"], c.out);
    // When stdout cannot be decoded, the error text must still come through, so one bad stream
    // does not cost the other.
    EXPECT_EQ(r.value["stderr"], c.err);
    EXPECT_EQ(r.value["timedOut"], false);
  }
}

// 10 * 1024 * 1024 = 10485760 bytes on one stream and 1024 * 1024 = 1048576 on the other, far more
// than a pipe usually holds. A runner that waited for the exit before reading would hang here.
TEST_F(InvokeTest, TenMegabytesOfOutput) {
  Reply r = invoke("spawn_tirn_config_regions", "{}", {{"TIRN_STANDIN_BIG", "10485760"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["exitCode"], 0);
  EXPECT_EQ(r.value["stdout"].get<std::string>().size(), 10485760u);
  EXPECT_EQ(r.value["stderr"].get<std::string>().size(), 1048576u);
}

// The cases cover a missing key, a wrong type, a null payload, an unknown variant (Enable is not
// enable) and a number out of range: 4294967296 is one above the largest u32. The messages are
// compared whole, so a change of wording fails here too.
TEST_F(InvokeTest, ArgumentErrorsStartNothing) {
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  } cases[] = {
      {"spawn_tirn_mail_settings_set", "{}",
       "invalid args `senderAddress` for command `spawn_tirn_mail_settings_set`: command spawn_tirn_mail_settings_set "
       "missing required key senderAddress"},
      {"spawn_tirn_skills_set", R"({"action":"Enable","id":"x"})",
       "invalid args `action` for command `spawn_tirn_skills_set`: unknown variant `Enable`, expected `enable` or "
       "`disable`"},
      {"spawn_tirn_skills_set", R"({"action":3,"id":"x"})",
       "invalid args `action` for command `spawn_tirn_skills_set`: invalid type: integer `3`, expected enum "
       "SkillAction"},
      {"spawn_tirn_profile_use", R"({"name":"acme"})",
       "invalid args `force` for command `spawn_tirn_profile_use`: command spawn_tirn_profile_use missing required key "
       "force"},
      {"spawn_tirn_mail_profile_adaptation_discard", R"({"field":"f","expectedRevision":4294967296})",
       "invalid args `expectedRevision` for command `spawn_tirn_mail_profile_adaptation_discard`: invalid value: "
       "integer "
       "`4294967296`, expected u32"},
      {"spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"g","all":"yes","fields":[]})",
       "invalid args `all` for command `spawn_tirn_mail_profile_adaptation_generate`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"spawn_tirn_config_set_business", R"({"payload":null})",
       "invalid args `payload` for command `spawn_tirn_config_set_business`: invalid type: null, expected struct "
       "BusinessInfoPayload"},
      {"spawn_tirn_mail_template_set", R"({"name":"n","subject":"s","body":"b"})",
       "invalid args `overrideExisting` for command `spawn_tirn_mail_template_set`: command "
       "spawn_tirn_mail_template_set "
       "missing required key overrideExisting"},
      {"spawn_tirn_upgrade_check", R"({"remoteMinClientVersion":5})",
       "invalid args `remoteMinClientVersion` for command `spawn_tirn_upgrade_check`: invalid type: integer `5`, "
       "expected "
       "a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = invoke(c.name, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // The generate whose `all` was refused registered nothing.
  EXPECT_EQ(invoke("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"g"})").value, false);
  // A working tool is in place, so a run started in spite of the error would show up in the log.
  EXPECT_EQ(home_.read("argv.log"), "");
}

TEST_F(InvokeTest, UpgradeCommandsPassTheApplicationVersion) {
  // The JSON escapes decode to a real tab and line feed around the version. The log below shows a
  // bare 0.6.0, so the value is trimmed on the way.
  Reply check = invoke("spawn_tirn_upgrade_check", R"({"remoteMinClientVersion":"\t0.6.0\n"})");
  ASSERT_TRUE(check.ok);
  EXPECT_EQ(check.value["exitCode"], 0);
  auto report = Json::parse(check.value["stdout"].get<std::string>());
  // A negative verdict is only data in the output: the exit status is still 0 and the reply ok.
  EXPECT_EQ(report["version_verdict"]["cross_machine"]["ok"], false);
  Reply all = invoke("spawn_tirn_upgrade_all", "{}", {{"TIRN_STANDIN_AVAILABLE", "0.5.3"}});
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value["exitCode"], 0);
  auto log = argv_log();
  // Stops the test before the indexing below if a run is lacking.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"upgrade", "--check", "--json", "--desktop-version",
                                              ShellHandle::package_version(), "--min-client-version", "0.6.0"}));
  // Upgrading everything passes neither the desktop version nor a minimum client version.
  EXPECT_EQ(log[1], (std::vector<std::string>{"upgrade", "--all"}));
}

// The shortest time-out of a configuration command is 30 s.
TEST_F(InvokeTest, RunPastItsTimeOutIsKilledAndFlagged) {
  Reply r =
      invoke("spawn_tirn_cron_set", R"({"job":"daily-prospecting","enabled":true})", {{"TIRN_STANDIN_HANG", "1"}});
  ASSERT_TRUE(r.ok);
  // A killed run has no exit status, hence null. timedOut tells it from a cancelled generation,
  // which also has null here but reports false.
  EXPECT_EQ(r.value["exitCode"], nullptr);
  EXPECT_EQ(r.value["timedOut"], true);
  // What the tool printed before the kill is kept and handed over, from both streams.
  EXPECT_EQ(r.value["stdout"], "partial output\n");
  EXPECT_EQ(r.value["stderr"], "partial error\n");
}

}  // namespace
}  // namespace tirn::cli_config
