/*
 * Checks how the recorded tool path is classified and turned into a usable path, an error text or
 * a form answer, and also covers the cancel registry and the arguments of the upgrade commands.
 * The classification tests pass a state in directly, while the resolving test goes through a
 * serve.json on disk. No tool is started here; the tests need only files, links and function
 * results. Registry entries are shared between callers by id, so those tests remove what they
 * register.
 */
#include "cli_spawn/locator.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli_config/cli_config.hpp"
#include "cli_spawn/cancel_registry.hpp"
#include "cli_spawn/support.hpp"
#include "cli_spawn/upgrade.hpp"

namespace tirn::cli_spawn {
namespace {

using local_state::ServeState;

// Leaves the install form, root and version unset, which is the case without a marker.
ServeState state_with(std::optional<std::string> bin) {
  ServeState s;
  s.token = "t";
  s.bindHost = "127.0.0.1";
  s.tirnBin = std::move(bin);
  return s;
}

// Separates a pointer that was never recorded from one that leads nowhere. An empty string counts
// as recorded and is therefore Stale, not Missing. The target must be a file after links are
// followed, so a folder and a dangling link are Stale as well.
TEST(Locator, ClassifiesTheToolPointer) {
  testing::TempHome home;
  home.write("root/bin/tirn", "#!/bin/sh\n");
  home.write("elsewhere/tirn", "#!/bin/sh\n");
  std::filesystem::create_directories(home.path() / "folder");
  std::filesystem::create_symlink(home.path() / "nothing", home.path() / "dangling");
  std::filesystem::create_symlink(home.path() / "root/bin/tirn", home.path() / "root/link");
  const std::string tool = home.str() + "/root/bin/tirn";
  const std::string outside = home.str() + "/elsewhere/tirn";

  // Adds the complete release marker, so that the location of the file relative to the root is
  // what decides the case.
  auto release = [&](std::string bin, std::string root) {
    ServeState s = state_with(std::move(bin));
    s.installForm = "release";
    s.installRoot = std::move(root);
    s.cliVersion = "0.5.2";
    return s;
  };
  struct Case {
    const char* what;
    std::optional<ServeState> state;
    CliBinKind kind;
    // What the text holds depends on the kind: the recorded path for Found and Stale, an error
    // message for MarkerInvalid, nothing for Missing. A link is reported under its own path, not
    // that of its target.
    std::string text;
  } cases[] = {
      {"no serve state", std::nullopt, CliBinKind::Missing, ""},
      {"no pointer", state_with(std::nullopt), CliBinKind::Missing, ""},
      {"empty pointer", state_with(""), CliBinKind::Stale, ""},
      {"nothing there", state_with(home.str() + "/absent"), CliBinKind::Stale, home.str() + "/absent"},
      {"a folder", state_with(home.str() + "/folder"), CliBinKind::Stale, home.str() + "/folder"},
      {"a dangling link", state_with(home.str() + "/dangling"), CliBinKind::Stale, home.str() + "/dangling"},
      {"a file without marker", state_with(tool), CliBinKind::Found, tool},
      {"a link to a file", state_with(home.str() + "/root/link"), CliBinKind::Found, home.str() + "/root/link"},
      {"release inside its root", release(tool, home.str() + "/root"), CliBinKind::Found, tool},
      {"release outside its root", release(outside, home.str() + "/root"), CliBinKind::MarkerInvalid,
       "本机 CLI 形态标记校验失败：tirn_bin（" + outside + "）不在 install_root（" + home.str() + "/root）内"},
      {"stale before the marker", release(home.str() + "/absent", ""), CliBinKind::Stale, home.str() + "/absent"},
  };
  // The last case has both an absent file and an empty install root and must come out Stale:
  // existence is checked before the marker.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = classify_cli_bin(c.state);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }

  // The form is matched with letter case. This file exists and would be Found without the marker,
  // so the capital letter alone causes the refusal.
  ServeState bad_form = state_with(tool);
  bad_form.installForm = "Release";
  auto got = classify_cli_bin(bad_form);
  EXPECT_EQ(got.kind, CliBinKind::MarkerInvalid);
  EXPECT_EQ(got.text, "本机 CLI 形态标记校验失败：install_form 取值非法：Release（应为 dev 或 release）");
}

// An absent file, an unparsable one and one without a pointer all give the same message; only a
// recorded path that does not exist gets the longer advice. The cases also show that both
// spellings of the key, `tirn_bin` and `tirnBin`, are read.
TEST(Locator, ResolvesThroughTheServeStateOfTheToolHome) {
  testing::TempHome home;
  test::ScopedEnv tirn_home("TIRN_HOME", home.str());
  test::RecordingHandle handle;
  home.write("tool", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::optional<std::string> serve_json;
    bool ok;
    std::string text;
  } cases[] = {
      {"no serve.json", std::nullopt, false, "未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）"},
      {"unreadable serve.json", "{", false, "未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）"},
      {"no pointer", R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2})", false,
       "未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）"},
      {"stale pointer", R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirn_bin":"/nope/tirn"})", false,
       "本机 CLI 指针已失效：serve_state 记录的 tirn_bin（/nope/tirn）不存在——请重新运行 `tirn serve start`，或重装 "
       "tirn CLI 后再试。"},
      {"found", R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":")" + home.str() + "/tool\"}",
       true, home.str() + "/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed in each round, so that a case without content does not see the file of the case
    // before it.
    std::filesystem::remove(home.path() / "serve.json");
    if (c.serve_json) home.write("serve.json", *c.serve_json);
    auto r = resolve_tirn_bin(handle);
    EXPECT_EQ(r.ok(), c.ok);
    // One column serves both results: the resolved path on success, the error message otherwise.
    EXPECT_EQ(r.ok() ? *r : r.message(), c.text);
  }
}

// A broken pointer still counts as a controller installation; only Missing gives the desktop form.
// The path is filled in for Found alone, so a Stale path such as /x/tirn is not passed on.
TEST(Locator, FormQueryOfEachClass) {
  struct Case {
    CliBinKind kind;
    const char* text;
    const char* json;
  } cases[] = {
      {CliBinKind::Found, "/x/tirn", R"({"found":true,"path":"/x/tirn","form":"controller"})"},
      {CliBinKind::Stale, "/x/tirn", R"({"found":false,"path":null,"form":"controller"})"},
      {CliBinKind::MarkerInvalid, "bad", R"({"found":false,"path":null,"form":"controller"})"},
      {CliBinKind::Missing, "", R"({"found":false,"path":null,"form":"desktop"})"},
  };
  for (const auto& c : cases) {
    CliBinClass bin{c.kind, c.text};
    EXPECT_EQ(dump(cli_config::to_json(cli_config::cli_form_of(form_state_of(bin)))), c.json);
  }
}

TEST(CancelRegistry, LifeOfAnEntry) {
  // The return value tells whether an entry exists under the id, so a cancel that comes before the
  // registration has no effect and leaves nothing behind.
  EXPECT_FALSE(request_cancel("never"));
  auto flag = register_cancel_token("op");
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(request_cancel("op"));
  EXPECT_TRUE(request_cancel("op"));  // stays until the run removes it
  EXPECT_TRUE(flag->load());
  // Ids are compared byte for byte, with neither case folding nor trimming.
  EXPECT_FALSE(request_cancel("OP"));
  EXPECT_FALSE(request_cancel("op "));
  unregister_cancel_token("op");
  EXPECT_FALSE(request_cancel("op"));
  unregister_cancel_token("op");  // absent: nothing happens

  // The empty string is an id like any other, not a sign for "no id".
  auto empty_id = register_cancel_token("");
  EXPECT_TRUE(request_cancel(""));
  EXPECT_TRUE(empty_id->load());
  unregister_cancel_token("");
}

TEST(CancelRegistry, LaterRegistrationUnderOneIdReplacesTheEarlier) {
  // The second call takes over the entry, so a cancel reaches only the second flag. The holder of
  // the first keeps a valid flag that request_cancel can no longer set.
  auto first = register_cancel_token("same");
  auto second = register_cancel_token("same");
  EXPECT_TRUE(request_cancel("same"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  unregister_cancel_token("same");  // whichever run ends first removes the entry
  EXPECT_FALSE(request_cancel("same"));
}

// Blank input, including the wide space U+3000, counts as no floor and drops the option. Otherwise
// only the ends are trimmed: ` 0.6 .1 ` becomes `0.6 .1`. The value is not checked to be a
// version; it is passed on as one argument.
TEST(Upgrade, RemoteFloorAndArguments) {
  struct Case {
    std::optional<std::string> remote;
    std::vector<std::string> args;
  } cases[] = {
      {std::nullopt, {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7"}},
      {"", {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7"}},
      {" \t\n\u3000", {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7"}},
      {"\t0.6.0\n",
       {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7", "--min-client-version", "0.6.0"}},
      {" 0.6 .1 ",
       {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7", "--min-client-version", "0.6 .1"}},
      {"not a version",
       {"upgrade", "--check", "--json", "--desktop-version", "1.2.0-beta.2+7", "--min-client-version",
        "not a version"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upgrade_check_args("1.2.0-beta.2+7", normalized_remote_floor(c.remote)), c.args);
  EXPECT_EQ(upgrade_all_args(), (std::vector<std::string>{"upgrade", "--all"}));
}

}  // namespace
}  // namespace tirn::cli_spawn
