#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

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
  EXPECT_EQ(inline_names,
            (std::set<std::string_view>{"revision_stream_restart", "spawn_tirn_mail_profile_adaptation_cancel"}));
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
       "invalid args `sessionToken` for command `save_onboard_pairing`: command save_onboard_pairing missing required "
       "key sessionToken"},
      {"save_onboard_pairing", R"({"gatewayUrl":7,"sessionToken":"s","profile":"p"})",
       "invalid args `gatewayUrl` for command `save_onboard_pairing`: invalid type: integer `7`, expected a string"},
      {"save_config", R"({"config":"x"})",
       "invalid args `config` for command `save_config`: invalid type: string \"x\", expected struct TirnConfig"},
      {"save_config", R"({})",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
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
  EXPECT_EQ(
      r.json,
      R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})");
}

// A service that takes connections and never answers: the kernel completes
// each connection into the listening queue, and nobody reads the request.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { close(); }
  // Resets every queued connection, so the calls waiting on it end.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Dispatcher, LocalCommandsDoNotWaitBehindSlowServices) {
  SilentService slow;
  const std::size_t slow_calls = 3 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<test::ReplySlot> reads(slow_calls);
  const std::string args = R"({"dataServiceUrl":")" + slow.url() + R"(","path":"/api/v1/workspace/leads"})";
  for (auto& r : reads)
    ASSERT_TRUE(dispatch_command(handle_, "get_data_service_raw", parse_args("get_data_service_raw", args), r.sink()));
  // Let the reads take their places and connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sent = std::chrono::steady_clock::now();
  auto r = call(handle_, "load_config", "{}", std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(r.ok) << r.json;
  // The reads wait up to their 15 s time-out; a local file is read in far less than a second.
  EXPECT_LT(took, std::chrono::seconds(2));
  for (auto& read : reads) EXPECT_FALSE(read.answered()) << read.wait(std::chrono::seconds(0))->second;
  slow.close();
  for (auto& read : reads) EXPECT_TRUE(read.wait(std::chrono::seconds(20)).has_value());
}

TEST_F(Dispatcher, TextsHoldingNulAreRefusedBeforeAnyWork) {
  struct Case {
    const char* name;
    std::string args;
    const char* key;
  };
  const Case cases[] = {
      {"spawn_tirn_mail_template_delete", R"({"name":"a\u0000--force"})", "name"},
      {"login_data_service", R"({"dataServiceUrl":"http://127.0.0.1:9/x\u0000","username":"u","password":"p"})",
       "dataServiceUrl"},
      {"save_onboard_pairing", R"({"gatewayUrl":"g","sessionToken":"s\u0000","profile":"p"})", "sessionToken"},
      {"spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"o","all":false,"fields":["a","b\u0000"]})",
       "fields"},
  };
  for (const auto& c : cases) {
    auto r = call(handle_, c.name, c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.json, Json(std::string("invalid args `") + c.key + "` for command `" + c.name +
                           "`: invalid value: string containing NUL (\\u0000), expected a string without NUL")
                          .dump())
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "tirn/pairing.json"));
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
