#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.hpp"

namespace tirn {
namespace {

using test::call;

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = std::make_shared<test::RecordingHandle>(); }
  test::TempDir home_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().string()};
  test::ScopedEnv tirn_home_{"TIRN_HOME", (home_ / "tirn").string()};
  std::shared_ptr<test::RecordingHandle> handle_;
};

TEST_F(Dispatcher, TableHoldsSixtyDistinctNamesTwoInline) {
  std::set<std::string_view> names;
  std::set<std::string_view> inline_names;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    if (c.is_inline) inline_names.insert(c.name);
  }
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"revision_stream_restart", "spawn_tirn_mail_profile_adaptation_cancel"}));
}

TEST_F(Dispatcher, NearMissNamesAreNotHandled) {
  for (const char* name : {"Load_config", "load_config ", "load_con", "LOAD_CONFIG", "", "load_config\n", "x"}) {
    auto r = call(handle_, name);
    EXPECT_FALSE(r.handled) << name;
  }
  EXPECT_EQ(not_found_text("load_con"), "Command load_con not found");
}

TEST_F(Dispatcher, ArgumentErrorsUseTheOneText) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"save_onboard_pairing", R"({"gatewayUrl":"g","profile":"p"})",
       "invalid args `sessionToken` for command `save_onboard_pairing`: command save_onboard_pairing missing required key sessionToken"},
      {"save_onboard_pairing", R"({"gatewayUrl":7,"sessionToken":"s","profile":"p"})",
       "invalid args `gatewayUrl` for command `save_onboard_pairing`: invalid type: integer `7`, expected a string"},
      {"save_config", R"({"config":"x"})",
       "invalid args `config` for command `save_config`: invalid type: string \"x\", expected struct TirnConfig"},
      {"save_config", R"({})", "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", R"({"config":{"gatewayUrl":"","deviceName":"","displayName":""}})",
       "invalid args `config` for command `save_config`: missing field `hasAuthToken`"},
  };
  for (const auto& c : cases) {
    auto r = call(handle_, c.name, c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.json, Json(c.error).dump()) << c.args;
  }
  // Arguments are checked before any work: no pairing file was written.
  EXPECT_FALSE(std::filesystem::exists(home_ / "tirn/pairing.json"));
}

TEST_F(Dispatcher, ArgsThatAreNotJsonActLikeBytes) {
  auto r = call(handle_, "save_onboard_pairing", "\x01not json");
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.json, Json("invalid args `gatewayUrl` for command `save_onboard_pairing`: command save_onboard_pairing "
                         "expected a value for key gatewayUrl but the IPC call used a bytes payload")
                        .dump());
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeReturning) {
  for (const auto& c : command_table()) {
    if (!c.is_inline) continue;
    // A token with a line break is refused at once, so no bridge is left running.
    auto r = call(handle_, std::string(c.name), R"({"operationId":"none","token":"bad\ntoken"})");
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(r.answered_inline) << c.name;
  }
}

TEST_F(Dispatcher, TaskCommandsAnswerFromTheRuntime) {
  auto r = call(handle_, "load_config");
  ASSERT_TRUE(r.handled);
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})");
}

TEST_F(Dispatcher, EveryNameHasABodyAndReplies) {
  // With empty arguments and no tool installed, each command replies once.
  for (const auto& c : command_table()) {
    if (c.name == "revision_stream_restart") continue;  // starts the bridge; below
    auto r = call(handle_, std::string(c.name), "{}", std::chrono::seconds(30));
    EXPECT_TRUE(r.handled) << c.name;
    EXPECT_NE(r.json, "<no reply>") << c.name;
  }
  auto restart = call(handle_, "revision_stream_restart", R"({"token":"bad\ntoken"})");
  EXPECT_TRUE(restart.answered_inline);
  EXPECT_FALSE(restart.ok);
}

}  // namespace
}  // namespace tirn
